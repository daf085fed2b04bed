import { describe, expect, it } from 'vitest';
import {
  askAnswered,
  askFailed,
  askStarted,
  cloudToggled,
  documentDeleted,
  documentReindexed,
  documentsAdded,
  documentsRefreshed,
  enforceCloudRule,
  importBatchEnded,
  importCancelled,
  importProgressed,
  askRetried,
  failureNotice,
  initialPageState,
  MAX_NOTICES,
  matterCreated,
  matterDeleted,
  noticeAdded,
  noticeDismissed,
  pendingQuestion,
  restoredFromBackup,
  selected,
  selectionFailed,
  selectionLoaded,
  selectionReloading,
  started,
  type PageState,
} from './pageState';
import { documentWith, settingsWith } from './testing/fixtures';
import type { AppSettings, Document, ImportProgress, ImportStage, Matter, Message } from './types';

const matter = (id: string, documentCount = 0): Matter => ({ id, name: `Matter ${id}`, createdAt: '', documentCount });
const doc = (id: string, matterId = 'a', chunkCount = 0): Document =>
  documentWith({ id, matterId, name: `${id}.pdf`, chunkCount });
const message = (id: string, matterId: string): Message => ({
  id,
  matterId,
  role: 'assistant',
  content: id,
  citations: [],
  createdAt: '',
});
const settings = (over: Partial<AppSettings> = {}): AppSettings =>
  settingsWith({ ollamaUrl: '', genModel: '', embedModel: '', claudeModel: '', openaiModel: '', googleModel: '', cloudEnabled: true, hasClaudeKey: true, claudeKeyHint: '…abcd', ...over });
const state = (over: Partial<PageState>): PageState => ({ ...initialPageState, ...over });

describe('start-up', () => {
  it('stores the three answers and selects the first matter', () => {
    const next = started(initialPageState, [matter('a'), matter('b')], settings(), 'alreadyRunning');
    expect(next).toMatchObject({ selectedMatterId: 'a', engineStatus: 'alreadyRunning' });
    expect(next.matters.map((m) => m.id)).toEqual(['a', 'b']);
  });

  it('keeps a selection that already exists', () => {
    expect(started(state({ selectedMatterId: 'b' }), [matter('a'), matter('b')], settings(), 'started').selectedMatterId).toBe('b');
  });

  it('selects nothing when there are no matters', () => {
    expect(started(initialPageState, [], settings(), 'needsDownload').selectedMatterId).toBeNull();
  });
});

describe('selection', () => {
  const showingA = state({ selectedMatterId: 'a', documents: [doc('d1')], messages: [message('m1', 'a')], selectionError: 'x' });

  it('clears the previous matter\'s lists at once and marks the new one loading', () => {
    expect(selected(showingA, 'b')).toMatchObject({ selectedMatterId: 'b', documents: [], messages: [], loadingSelection: true, selectionError: null });
  });

  it('of none clears the lists with nothing to load', () => {
    expect(selected(showingA, null)).toMatchObject({ selectedMatterId: null, documents: [], messages: [], loadingSelection: false });
  });

  it('of the matter already shown changes nothing', () => {
    expect(selected(showingA, 'a')).toBe(showingA);
  });

  it.each([
    ['created', (s: PageState) => matterCreated(s, matter('n')), 'n'],
    ['deleted while selected', (s: PageState) => matterDeleted({ ...s, matters: [matter('a'), matter('b')] }, 'a'), 'b'],
    ['first shown at start-up', (s: PageState) => started({ ...s, selectedMatterId: null }, [matter('c')], settings(), 'started'), 'c'],
  ])('a matter %s is selected the same way', (_, change, id) => {
    expect(change(showingA)).toMatchObject({ selectedMatterId: id, documents: [], messages: [], loadingSelection: true });
  });

  it('loads are applied for the matter still selected', () => {
    const next = selectionLoaded(selected(showingA, 'b'), 'b', [doc('d1')], [message('m1', 'b')]);
    expect(next.documents.map((d) => d.id)).toEqual(['d1']);
    expect(next.messages.map((m) => m.id)).toEqual(['m1']);
    expect(next.loadingSelection).toBe(false);
  });

  it('loads and failures are dropped when another matter was selected meanwhile', () => {
    const before = selected(state({}), 'b');
    expect(selectionLoaded(before, 'a', [doc('d1')], [message('m1', 'a')])).toBe(before);
    expect(selectionFailed(before, 'a', 'database is locked')).toBe(before);
  });

  it('a failed load keeps its sentence until the load is tried again', () => {
    const failed = selectionFailed(selected(state({}), 'b'), 'b', 'database is locked');
    expect(failed).toMatchObject({ loadingSelection: false, selectionError: 'database is locked' });
    expect(selectionReloading(failed)).toMatchObject({ loadingSelection: true, selectionError: null });
  });
});

describe('matters', () => {
  it('a created matter goes on top and is selected', () => {
    const next = matterCreated(state({ matters: [matter('a')], selectedMatterId: 'a' }), matter('n'));
    expect(next.matters.map((m) => m.id)).toEqual(['n', 'a']);
    expect(next.selectedMatterId).toBe('n');
  });

  it.each([
    ['the selected one selects the first remaining', ['a', 'b', 'c'], 'b', 'b', 'a'],
    ['the first selected one selects the next', ['a', 'b', 'c'], 'a', 'a', 'b'],
    ['the last one selects none', ['a'], 'a', 'a', null],
    ['another one keeps the selection', ['a', 'b', 'c'], 'c', 'a', 'c'],
    ['one missing from the list changes nothing', ['a', 'b'], 'a', 'zz', 'a'],
  ])('deleting %s', (_, ids, selected, deleted, after) => {
    const next = matterDeleted(state({ matters: ids.map((id) => matter(id)), selectedMatterId: selected }), deleted);
    expect(next.matters.map((m) => m.id)).toEqual(ids.filter((id) => id !== deleted));
    expect(next.selectedMatterId).toBe(after);
  });
});

describe('documents', () => {
  it('added documents raise the count and join the list of the selected matter', () => {
    const before = state({ matters: [matter('a', 1), matter('b', 0)], selectedMatterId: 'a', documents: [doc('d1')] });
    const next = documentsAdded(before, 'a', [doc('d2'), doc('d3')]);
    expect(next.matters.map((m) => m.documentCount)).toEqual([3, 0]);
    expect(next.documents.map((d) => d.id)).toEqual(['d1', 'd2', 'd3']);
  });

  it('added documents of a matter no longer selected only raise its count', () => {
    const before = state({ matters: [matter('a', 1), matter('b', 0)], selectedMatterId: 'b', documents: [] });
    const next = documentsAdded(before, 'a', [doc('d2')]);
    expect(next.matters.map((m) => m.documentCount)).toEqual([2, 0]);
    expect(next.documents).toEqual([]);
  });

  it('added documents already brought by a reload are not listed twice', () => {
    const before = state({ matters: [matter('a', 2)], selectedMatterId: 'a', documents: [doc('d1'), doc('d2')] });
    expect(documentsAdded(before, 'a', [doc('d2')]).documents.map((d) => d.id)).toEqual(['d1', 'd2']);
  });

  it('an empty import changes nothing', () => {
    const before = state({ matters: [matter('a', 1)], selectedMatterId: 'a' });
    expect(documentsAdded(before, 'a', [])).toBe(before);
  });

  it.each([
    [2, 1],
    [0, 0],
  ])('deleting a document lowers a count of %i to %i', (count, after) => {
    const before = state({ matters: [matter('a', count), matter('b', 5)], selectedMatterId: 'a', documents: [doc('d1'), doc('d2')] });
    const next = documentDeleted(before, 'd1', 'a');
    expect(next.documents.map((d) => d.id)).toEqual(['d2']);
    expect(next.matters.map((m) => m.documentCount)).toEqual([after, 5]);
  });

  it('a re-indexed document replaces its row in place', () => {
    const before = state({ documents: [doc('d1'), doc('d2'), doc('d3')] });
    const next = documentReindexed(before, doc('d2', 'a', 7));
    expect(next.documents.map((d) => [d.id, d.chunkCount])).toEqual([
      ['d1', 0],
      ['d2', 7],
      ['d3', 0],
    ]);
  });
});

describe('imports', () => {
  const progress = (documentId: string, stage: ImportStage, page = 0, pages = 0): ImportProgress => ({
    matterId: 'a',
    documentId,
    name: `${documentId}.pdf`,
    stage,
    page,
    pages,
  });
  const running = state({ matters: [matter('a', 1)], selectedMatterId: 'a', documents: [doc('d1'), doc('scan')] });

  it('an ended import leaves the running ones, and its late events are ignored', () => {
    let next = importProgressed(running, progress('scan', 'recognising', 2, 9));
    expect(next.imports.map((p) => [p.documentId, p.page])).toEqual([['scan', 2]]);
    next = importProgressed(next, progress('scan', 'finished'));
    next = importProgressed(next, progress('scan', 'indexing', 3, 4));
    expect(next.imports).toEqual([]);
    expect(next.documents).toBe(running.documents);
  });

  it('a cancelled import loses its row and running entry, keeps the count, and says so politely; late events are ignored', () => {
    const importing = importProgressed(running, progress('scan', 'recognising', 2, 9));
    let next = importCancelled(importing, 'scan', 'scan.pdf');
    next = importProgressed(next, progress('scan', 'recognising', 3, 9));
    expect([next.imports, next.documents.map((d) => d.id), next.matters[0]?.documentCount]).toEqual([[], ['d1'], 1]);
    expect(next.notices.map((n) => [n.tone, n.title])).toEqual([['success', 'Import of “scan.pdf” cancelled.']]);
  });

  it('the end of the batch ends every import still shown as running, for good', () => {
    const two = importProgressed(importProgressed(running, progress('scan', 'recognising', 1, 2)), progress('fax', 'reading'));
    const next = importProgressed(importBatchEnded(two), progress('fax', 'indexing', 1, 3));
    expect([next.imports, next.endedImports]).toEqual([[], ['scan', 'fax']]);
    expect(importBatchEnded(running)).toBe(running);
  });

  it.each([
    ['the shown matter takes the refreshed list', running, [doc('d1', 'a', 4)], ['d1']],
    ['another matter shown meanwhile keeps its own', { ...running, selectedMatterId: 'b' }, [doc('d1', 'a', 4)], ['d1', 'scan']],
    ['a matter still loading keeps its load', { ...running, loadingSelection: true }, [doc('d1', 'a', 4)], ['d1', 'scan']],
  ])('refresh: %s', (_, before, listed, ids) => {
    expect(documentsRefreshed(before, 'a', listed).documents.map((d) => d.id)).toEqual(ids);
  });
});

describe('cloud rule', () => {
  it.each([
    ['on and available stays on', true, settings(), true],
    ['on with cloud disabled drops', true, settings({ cloudEnabled: false }), false],
    ['on without the provider key drops', true, settings({ cloudProvider: 'openai' }), false],
    ['on before settings arrive drops', true, null, false],
    ['off stays off', false, settings(), false],
  ])('%s', (_, useCloud, current, after) => {
    expect(enforceCloudRule(state({ useCloud, settings: current })).useCloud).toBe(after);
  });
});

describe('asking', () => {
  const at = new Date('2025-03-04T10:00:00.250Z');
  const stored = (id: string, matterId: string, role: 'user' | 'assistant'): Message => ({ ...message(id, matterId), role });
  const result = (matterId: string) => ({ user: stored('u1', matterId, 'user'), assistant: stored('a1', matterId, 'assistant') });

  it('makes the temporary messages with their ids, roles and texts', () => {
    expect(pendingQuestion('a', 'What is the cap?', at)).toEqual({
      id: `tmp-${at.getTime()}`,
      matterId: 'a',
      role: 'user',
      content: 'What is the cap?',
      citations: [],
      createdAt: '2025-03-04T10:00:00.250Z',
    });
    expect(failureNotice('a', 'The local engine is not running.', at)).toEqual({
      id: `err-${at.getTime()}`,
      matterId: 'a',
      role: 'assistant',
      content: 'Something went wrong: The local engine is not running.',
      citations: [],
      createdAt: '2025-03-04T10:00:00.250Z',
    });
  });

  const pending = pendingQuestion('a', 'What is the cap?', at);
  const asking = askStarted(state({ selectedMatterId: 'a', matters: [matter('a'), matter('b')], messages: [message('m0', 'a')] }), pending);

  it('shows the pending question and notes the asked matter', () => {
    expect(asking.askingMatterId).toBe('a');
    expect(asking.messages.map((m) => m.id)).toEqual(['m0', pending.id]);
  });

  it.each([
    ['answered in the same matter: the stored pair replaces the pending question', asking, ['m0', 'u1', 'a1']],
    ['answered after a switch away: nothing is added there', { ...asking, selectedMatterId: 'b', messages: [message('b0', 'b')] }, ['b0']],
    [
      'answered after a switch back and reload that already shows the stored question: no duplicate',
      { ...asking, messages: [message('m0', 'a'), stored('u1', 'a', 'user')] },
      ['m0', 'u1', 'a1'],
    ],
  ])('%s', (_, before, ids) => {
    const next = askAnswered(before, pending, result('a'));
    expect(next.askingMatterId).toBeNull();
    expect(next.messages.map((m) => m.id)).toEqual(ids);
  });

  it('a failure keeps the question as sent; the notice follows it and knows the question to send again', () => {
    const next = askFailed(asking, pending, 'The request timed out.', at);
    expect(next.askingMatterId).toBeNull();
    expect(next.messages.map((m) => m.id)).toEqual(['m0', pending.id, `err-${at.getTime()}`]);
    expect(next.messages.at(-1)).toMatchObject({
      content: 'Something went wrong: The request timed out.',
      retry: { pendingId: pending.id, question: 'What is the cap?' },
    });
    expect(next.notices).toEqual([]);
  });

  it('a failure after a switch away adds nothing there and becomes a notice naming the matter', () => {
    const away = { ...asking, selectedMatterId: 'b', messages: [message('b0', 'b')] };
    const next = askFailed(away, pending, 'The request timed out.', at);
    expect(next.messages.map((m) => m.id)).toEqual(['b0']);
    expect(next.notices).toEqual([
      { id: 1, tone: 'error', title: 'Your question in “Matter a” was not answered', detail: 'The request timed out.' },
    ]);
  });

  it('a retry takes the failed question and its notice away; other messages stay', () => {
    const failed = askFailed(asking, pending, 'The request timed out.', at);
    const noticeId = `err-${at.getTime()}`;
    expect(askRetried(failed, noticeId).messages.map((m) => m.id)).toEqual(['m0']);
    expect(askRetried(failed, 'm0')).toBe(failed);
  });
});

describe('notices', () => {
  it('are numbered, keep the newest few, and go one by one', () => {
    let s = state({});
    for (let i = 0; i < MAX_NOTICES + 2; i++) s = noticeAdded(s, { tone: 'error', title: `t${i}`, detail: '' });
    expect(s.notices.map((n) => [n.id, n.title])).toEqual(
      Array.from({ length: MAX_NOTICES }, (_, k) => [k + 3, `t${k + 2}`]),
    );
    expect(noticeDismissed(s, 4).notices.map((n) => n.id)).toEqual([3, 5]);
  });
});

describe('cloud switch', () => {
  it.each([
    ['on when available turns on', false, true, settings(), true, false],
    ['on with cloud disabled opens the settings and stays off', false, true, settings({ cloudEnabled: false }), false, true],
    ['on without the chosen provider\'s key opens the settings', false, true, settings({ cloudProvider: 'google' }), false, true],
    ['on before settings arrive opens the settings', false, true, null, false, true],
    ['off always turns off', true, false, settings(), false, false],
    ['off while unavailable turns off without opening anything', true, false, null, false, false],
  ])('%s', (_, useCloud, wanted, current, after, settingsOpen) => {
    const next = cloudToggled(state({ useCloud, settings: current }), wanted);
    expect([next.useCloud, next.settingsOpen]).toEqual([after, settingsOpen]);
  });

  it('saving settings that disable cloud assist turns the switch off', () => {
    const on = state({ useCloud: true, settings: settings() });
    expect(enforceCloudRule({ ...on, settings: settings({ cloudEnabled: false }) }).useCloud).toBe(false);
    expect(enforceCloudRule({ ...on, settings: settings({ hasClaudeKey: false, claudeKeyHint: '' }) }).useCloud).toBe(false);
  });
});

describe('restored from a backup', () => {
  it('keeps a selection whose matter came back and loads it again; otherwise selects the first matter', () => {
    const before = state({ selectedMatterId: 'a', matters: [matter('a')], documents: [doc('d1')], loadingSelection: false });
    const kept = restoredFromBackup(before, [matter('b'), matter('a')], settings({ genModel: 'restored' }));
    expect(kept).toMatchObject({ selectedMatterId: 'a', loadingSelection: true, settings: { genModel: 'restored' } });
    expect(kept.matters.map((m) => m.id)).toEqual(['b', 'a']);

    const moved = restoredFromBackup(before, [matter('c')], settings());
    expect(moved).toMatchObject({ selectedMatterId: 'c', documents: [], messages: [], loadingSelection: true });
    expect(restoredFromBackup(before, [], settings()).selectedMatterId).toBeNull();
  });
});
