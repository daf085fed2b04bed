import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

describe('formatBytes', () => {
  it.each([
    [-5, '0 MB'],
    [0, '0 MB'],
    [400_000, '0 MB'],
    [500_000, '1 MB'],
    [118_000_000, '118 MB'],
    [274_000_000, '274 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [5_200_000_000, '5.2 GB'],
    [12_345_000_000, '12.3 GB'],
  ])('%i bytes read %j', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
