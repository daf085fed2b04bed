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
