import { describe, expect, it } from 'vitest';
import { formatBytes, formatDateTime, formatLongDateTime } from './format';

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

describe('dates', () => {
  it.each([['2025-03-04T14:07:00+00:00'], ['2025-11-30T09:05:00.123+00:00'], ['2024-01-01T00:00:00Z']])(
    '%s reads with the month written out and two-digit minutes',
    (iso) => {
      const text = formatLongDateTime(iso, 'en-US');
      const local = new Date(iso);
      expect(text).toContain(local.toLocaleString('en-US', { month: 'long' }));
      expect(text).toContain(`${local.getDate()}, ${local.getFullYear()}`);
      expect(text).toMatch(new RegExp(`:${String(local.getMinutes()).padStart(2, '0')}\\b`));
    },
  );

  it.each([[null], [''], ['not a time']])('%j is not a valid time', (iso) => {
    expect(formatLongDateTime(iso, 'en-US')).toBeNull();
  });

  it('keeps an unreadable audit time as it is', () => {
    expect(formatDateTime('yesterday', 'en-US')).toBe('yesterday');
  });

  it.each([['2025-03-04T14:07:09+00:00'], ['2025-03-04T14:07:51.5+00:00'], ['2024-12-31T23:59:05Z']])(
    'audit time %s carries the date and the seconds',
    (iso) => {
      const local = new Date(iso);
      const text = formatDateTime(iso, 'en-US');
      expect(text).toContain(`${local.toLocaleString('en-US', { month: 'short' })} ${local.getDate()}, ${local.getFullYear()}`);
      const two = (n: number) => String(n).padStart(2, '0');
      expect(text).toMatch(new RegExp(`\\b\\d{1,2}:${two(local.getMinutes())}:${two(local.getSeconds())}\\b`));
    },
  );
});
