import { describe, expect, it } from 'vitest';
import { engineFraction, withPull } from './setupProgress';
import type { DownloadProgress, PullProgress } from './types';

describe('engineFraction', () => {
  it.each([
    [{ stage: 'downloading', downloaded: 0, total: 0 }, 0],
    [{ stage: 'downloading', downloaded: 5_000, total: 0 }, 0],
    [{ stage: 'downloading', downloaded: 59_000_000, total: 118_000_000 }, 0.5],
    [{ stage: 'verifying', downloaded: 0, total: 1 }, 1],
    [{ stage: 'extracting', downloaded: 0, total: 1 }, 1],
    [{ stage: 'starting', downloaded: 0, total: 1 }, 1],
  ] as [DownloadProgress, number][])('%j fills %f', (progress, fraction) => {
    expect(engineFraction(progress)).toBe(fraction);
  });
});

describe('withPull', () => {
  const line = (model: string, completed: number): PullProgress => ({ model, status: 'downloading', completed, total: 10 });
  it('keeps one line per model in order of first appearance, each with its latest payload', () => {
    const payloads = [line('nomic-embed-text', 1), line('qwen3:8b', 2), line('nomic-embed-text', 9), line('qwen3:8b', 4)];
    expect(payloads.reduce(withPull, [])).toEqual([line('nomic-embed-text', 9), line('qwen3:8b', 4)]);
  });
});
