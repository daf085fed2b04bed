import { describe, expect, it } from 'vitest';
import {
  ANNOUNCE_INTERVAL_MS,
  announcementDue,
  documentRows,
  importFraction,
  importStatusText,
  importsAfter,
} from './importProgress';
import { documentWith } from './testing/fixtures';
import type { ImportProgress, ImportStage } from './types';

const event = (stage: ImportStage, page = 0, pages = 0, documentId = 'd1', matterId = 'm1'): ImportProgress => ({
  matterId,
  documentId,
  name: `${documentId}.pdf`,
  stage,
  page,
  pages,
});

describe('an import row', () => {
  it.each([
    ['reading', event('reading'), 'Reading…', null],
    ['recognising', event('recognising', 3, 40), 'Reading scanned page 3 of 40…', 3 / 40],
    ['recognising the last page', event('recognising', 40, 40), 'Reading scanned page 40 of 40…', 1],
    ['recognising with no count yet', event('recognising', 0, 0), 'Reading scanned pages…', null],
    ['indexing', event('indexing', 12, 80), 'Indexing passages 12 of 80…', 12 / 80],
    ['indexing past its count is a full bar', event('indexing', 81, 80), 'Indexing passages 81 of 80…', 1],
    ['indexing with no count yet', event('indexing', 0, 0), 'Indexing passages…', null],
    ['finished', event('finished'), null, null],
    ['cancelled', event('cancelled'), null, null],
    ['failed', event('failed'), null, null],
  ])('%s: line and bar', (_, progress, text, fraction) => {
    expect([importStatusText(progress), importFraction(progress)]).toEqual([text, fraction]);
  });
});

describe('the running imports', () => {
  const none = new Set<string>();
  it('an event adds its document after the others, a later one replaces it in place', () => {
    const first = importsAfter([], none, event('reading'));
    const both = importsAfter(first, none, event('reading', 0, 0, 'd2'));
    const next = importsAfter(both, none, event('recognising', 2, 9));
    expect(next.map((p) => [p.documentId, p.stage, p.page])).toEqual([
      ['d1', 'recognising', 2],
      ['d2', 'reading', 0],
    ]);
  });

  it.each(['finished', 'cancelled', 'failed'] as const)('"%s" takes the document out', (stage) => {
    const running = [event('indexing', 1, 2), event('reading', 0, 0, 'd2')];
    expect(importsAfter(running, none, event(stage)).map((p) => p.documentId)).toEqual(['d2']);
  });

  it('a late event of an ended import does not bring it back', () => {
    expect(importsAfter([], new Set(['d1']), event('recognising', 5, 9))).toEqual([]);
  });
});

describe('the rows of a matter', () => {
  const listed = [documentWith({ id: 'a', matterId: 'm1', name: 'a.pdf' })];
  it('shows a running import the list does not hold yet, by the name its event gives, after the listed ones', () => {
    const rows = documentRows(listed, [event('reading', 0, 0, 'a'), event('recognising', 1, 3, 'scan'), event('reading', 0, 0, 'other', 'm2')], 'm1');
    expect(rows.map((d) => [d.id, d.name, d.matterId])).toEqual([
      ['a', 'a.pdf', 'm1'],
      ['scan', 'scan.pdf', 'm1'],
    ]);
  });

  it('without a selected matter shows no import', () => {
    expect(documentRows([], [event('reading')], null)).toEqual([]);
  });
});

describe('what a screen reader hears', () => {
  const t0 = 1_000_000;
  it.each([
    ['the first event of a document', undefined, event('reading'), t0, true],
    ['a new stage at once', { stage: 'recognising', at: t0 }, event('indexing', 1, 5), t0 + 1, true],
    ['the next page soon after', { stage: 'recognising', at: t0 }, event('recognising', 4, 40), t0 + ANNOUNCE_INTERVAL_MS - 1, false],
    ['the next page after the interval', { stage: 'recognising', at: t0 }, event('recognising', 9, 40), t0 + ANNOUNCE_INTERVAL_MS, true],
    ['nothing of an ended import (its notice or the list says it)', { stage: 'indexing', at: t0 }, event('finished'), t0 + 1, false],
  ] as const)('%s', (_, last, progress, now, due) => {
    expect(announcementDue(last, progress, now)).toBe(due);
  });
});
