/**
 * Byte counts in decimal units: "0 MB" for 0 or less, whole megabytes below
 * 1,000 MB, else gigabytes with one decimal.
 */
export function formatBytes(bytes: number): string {
  if (bytes <= 0) return '0 MB';
  const mb = bytes / 1_000_000;
  if (mb < 1000) return `${Math.round(mb)} MB`;
  return `${(mb / 1000).toFixed(1)} GB`;
}

function validDate(iso: string | null | undefined): Date | null {
  if (!iso) return null;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

/**
 * A stored time as a local date and time with the month written out, e.g.
 * "March 4, 2025 at 2:07 PM" in an English locale; null when the text is not a
 * valid time.
 */
export function formatLongDateTime(iso: string | null | undefined, locale?: string): string | null {
  const date = validDate(iso);
  return date
    ? date.toLocaleString(locale, { year: 'numeric', month: 'long', day: 'numeric', hour: 'numeric', minute: '2-digit' })
    : null;
}

/**
 * A stored time as a short local date and time to the second, e.g. "Mar 4,
 * 2025, 2:07:09 PM" in an English locale (entries made in the same minute
 * stay apart); the text itself when it is not a valid time.
 */
export function formatDateTime(iso: string, locale?: string): string {
  const date = validDate(iso);
  return date
    ? date.toLocaleString(locale, {
        year: 'numeric',
        month: 'short',
        day: 'numeric',
        hour: 'numeric',
        minute: '2-digit',
        second: '2-digit',
      })
    : iso;
}
