import { describe, expect, it } from 'vitest';
import { arrangeSources, locatorOrdinal, pagesLabel, parseMarkers, type AnswerPiece } from './citations';
import type { Citation } from './types';

// The pieces written compactly: links as {n}, text as it is.
const shown = (pieces: AnswerPiece[]) => pieces.map((p) => ('source' in p ? `{${p.source}}` : p.text)).join('');

describe('parseMarkers', () => {
  it.each([
    ['one marker', 'Rent is due monthly [2].', 8, 'Rent is due monthly [{2}].', [2]],
    ['a list in one bracket', 'Both apply [1, 3].', 8, 'Both apply [{1}, {3}].', [1, 3]],
    ['a list with semicolons', 'See [4; 2]', 8, 'See [{4}; {2}]', [4, 2]],
    ['adjacent brackets', 'Both apply [1][3].', 8, 'Both apply [{1}][{3}].', [1, 3]],
    ['a range of brackets', 'Clauses [1]-[3] agree.', 8, 'Clauses [{1}]-[{3}] agree.', [1, 2, 3]],
    ['a range with an en dash and spaces', 'Clauses [2] – [4].', 8, 'Clauses [{2}] – [{4}].', [2, 3, 4]],
    ['a range inside a bracket', 'See [1-3].', 8, 'See [{1}-{3}].', [1, 2, 3]],
    ['spaces inside the bracket', 'See [ 5 ].', 8, 'See [ {5} ].', [5]],
    ['the same source twice', '[2] and again [2]', 8, '[{2}] and again [{2}]', [2]],
    ['first named first', '[3] then [1]', 8, '[{3}] then [{1}]', [3, 1]],
    ['a number naming no source stays text', 'See [9].', 8, 'See [9].', []],
    ['zero names no source', 'See [0].', 8, 'See [0].', []],
    ['a year in brackets stays text', 'Smith [2021] UKSC 12', 8, 'Smith [2021] UKSC 12', []],
    ['a list keeps only the numbers that name sources', 'See [1, 12].', 8, 'See [{1}, 12].', [1]],
    ['fewer sources than the marker', 'As [3] says', 2, 'As [3] says', []],
    ['no sources at all', 'As [1] says', 0, 'As [1] says', []],
    ['words in brackets stay text', 'The lease [sic] says [a].', 8, 'The lease [sic] says [a].', []],
    ['a dash after a marker that is not a range', 'See [1] - and then', 8, 'See [{1}] - and then', [1]],
    ['a range to a number naming no source', 'See [1]-[9].', 8, 'See [{1}]-[9].', [1]],
    ['no markers', 'Rent is due monthly.', 8, 'Rent is due monthly.', []],
    ['the empty answer', '', 8, '', []],
  ])('%s', (_, answer, count, pieces, cited) => {
    const parsed = parseMarkers(answer, count);
    expect(shown(parsed.pieces)).toBe(pieces);
    expect(parsed.cited).toEqual(cited);
    // Nothing of the answer is lost or added.
    expect(parsed.pieces.map((p) => p.text).join('')).toBe(answer);
  });
});

describe('pagesLabel', () => {
  it.each([
    [[12, 12], 'p. 12'],
    [[12, 13], 'pp. 12–13'],
    [null, ''],
  ] as const)('%j → %s', (pages, label) => {
    expect(pagesLabel(pages as number[] | null)).toBe(label);
  });
});

describe('locatorOrdinal', () => {
  it.each([
    ['excerpt 7', 7],
    ['excerpt 12', 12],
    ['page 2', null],
    ['excerpt', null],
    ['excerpt 3a', null],
  ])('%s → %s', (locator, ordinal) => {
    expect(locatorOrdinal(locator)).toBe(ordinal);
  });
});

describe('arrangeSources', () => {
  const sources: Citation[] = ['a', 'b', 'c', 'd'].map((name, i) => ({
    docId: name,
    docName: `${name}.pdf`,
    locator: `excerpt ${i + 1}`,
    snippet: name,
    pages: null,
  }));
  const numbers = (list: { number: number }[]) => list.map((s) => s.number);

  it('lists the cited sources first in their numbers\' order, the rest apart, each keeping its prompt number', () => {
    const arranged = arrangeSources(sources, [3, 1]);
    expect([numbers(arranged.cited), numbers(arranged.others), arranged.anyCited]).toEqual([[1, 3], [2, 4], true]);
    expect(arranged.cited.map((s) => s.citation.docId)).toEqual(['a', 'c']);
  });

  it('shows every source in order when nothing is cited', () => {
    const arranged = arrangeSources(sources, []);
    expect([numbers(arranged.cited), numbers(arranged.others), arranged.anyCited]).toEqual([[1, 2, 3, 4], [], false]);
  });
});
