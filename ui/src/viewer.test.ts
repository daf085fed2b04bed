import { describe, expect, it } from 'vitest';
import { highlightSlices, normalizeForMatch, pageScale, passageHolds } from './viewer';

describe('normalizeForMatch', () => {
  it.each([
    ['plain text stays', 'The cap applies.', 'The cap applies.'],
    ['one trailing ellipsis goes', 'The cap applies…', 'The cap applies'],
    ['only one ellipsis goes', 'The cap applies……', 'The cap applies…'],
    ['an ellipsis inside stays', 'The … cap', 'The … cap'],
    ['ends are trimmed', '  \n The cap \t', 'The cap'],
    ['the ellipsis goes before trimming', 'The cap …', 'The cap'],
    ['runs of spaces, tabs and line breaks become one space', 'The\n\ncap\t \u00a0applies', 'The cap applies'],
    ['Unicode white space counts', 'a\u2003b\u3000c\u2028d', 'a b c d'],
    ['U+FEFF is not white space', 'a\ufeffb', 'a\ufeffb'],
    ['an ellipsis alone is empty', '…', ''],
    ['blanks alone are empty', ' \n ', ''],
  ])('%s', (_, text, normalized) => {
    expect(normalizeForMatch(text)).toBe(normalized);
  });
});

describe('passageHolds', () => {
  const passage = '9.4 Limitation. Except for the Excluded Claims,\neach party’s aggregate   liability shall not exceed the fees.';
  it.each([
    ['a shortened snippet that differs only in spacing', 'Except for the Excluded Claims, each party’s aggregate liability…', true],
    ['the whole passage', passage, true],
    ['text that is not there', 'uncapped liability', false],
    ['case matters', 'except for the excluded claims', false],
    ['an empty snippet', '', false],
    ['a snippet of only an ellipsis', '…', false],
    ['no snippet', null, false],
  ])('%s → %s', (_, snippet, holds) => {
    expect(passageHolds(passage, snippet)).toBe(holds);
  });
});

describe('highlightSlices', () => {
  // Offsets as the core counts them: UTF-16 code units of the full text.
  const units = (text: string, part: string) => [text.indexOf(part), part.length] as const;

  it.each([
    ['ASCII before the passage', 'Recitals. The cap is twelve months of fees. End.', 'The cap is twelve months of fees.'],
    ['"§" and "—" before the passage', '§ 9 — Indemnification\n\nThe cap is twelve months of fees. — End', 'The cap is twelve months of fees.'],
    ['a character outside the BMP (two units) before it', '𝔄rticle 9 📜 — The cap is twelve months of fees.', 'The cap is twelve months of fees.'],
    ['the passage at the very start', 'The cap is twelve months. Then more.', 'The cap is twelve months.'],
    ['the passage at the very end', 'Intro — § 2. The cap is twelve months.', 'The cap is twelve months.'],
  ])('cuts exactly at the passage with %s', (_, text, passage) => {
    const [offset, length] = units(text, passage);
    const slices = highlightSlices(text, offset, length);
    expect(slices).not.toBeNull();
    expect(slices?.match).toBe(passage);
    expect(`${slices?.before}${slices?.match}${slices?.after}`).toBe(text);
  });

  it.each([
    ['no length', 0 as number | null, null as number | null],
    ['no offset', null, 5],
    ['both null', null, null],
    ['a zero length', 3, 0],
    ['a negative offset', -1, 4],
    ['a passage running past the end', 10, 100],
    ['a fractional offset', 1.5, 3],
  ])('gives no highlight for %s', (_, offset, length) => {
    expect(highlightSlices('A short full text.', offset, length)).toBeNull();
  });
});

describe('pageScale', () => {
  it.each([
    ['a Letter page fit to 612 CSS pixels at ratio 1', 612, 1, 612, 1, 1],
    ['twice the pixels on a high-density screen', 612, 1, 612, 2, 2],
    ['zoomed in', 612, 1.5, 612, 1, 1.5],
    ['rounded to hundredths', 600, 1, 612, 1, 0.98],
    ['never above what the core draws', 900, 3, 612, 2, 4],
    ['never below it', 100, 0.5, 2000, 1, 0.25],
    ['nothing measured yet', 0, 1, 612, 1, 1],
  ])('%s', (_, fitWidth, zoom, pointWidth, ratio, scale) => {
    expect(pageScale(fitWidth, zoom, pointWidth, ratio)).toBe(scale);
  });
});
