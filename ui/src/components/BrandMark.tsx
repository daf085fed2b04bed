/** The brand: a thin gold ring around a thick paper-coloured arc open to the upper right. */
export function BrandMark({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 28 28" aria-hidden="true" focusable="false">
      <circle cx="14" cy="14" r="12.6" fill="none" stroke="var(--gold)" strokeWidth="1.1" />
      <path
        d="M20.6 14A6.6 6.6 0 1 1 14 7.4"
        fill="none"
        stroke="var(--paper)"
        strokeWidth="3.4"
        strokeLinecap="round"
      />
    </svg>
  );
}
