import type { DownloadProgress, PullProgress } from './types';

/** Engine bar: downloaded ÷ total while downloading (0 with no total), full in later stages. */
export function engineFraction(progress: DownloadProgress): number {
  if (progress.stage !== 'downloading') return 1;
  return progress.total > 0 ? progress.downloaded / progress.total : 0;
}

/** Model lines: each payload replaces its model's line; lines keep the order of first appearance. */
export function withPull(lines: PullProgress[], payload: PullProgress): PullProgress[] {
  const index = lines.findIndex((line) => line.model === payload.model);
  if (index < 0) return [...lines, payload];
  return lines.map((line, i) => (i === index ? payload : line));
}
