import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, RECORD_KEYS } from '../contract.gen';
import type { DownloadProgress, ImportProgress, PullProgress } from '../types';
import { APP_VERSION } from '../version';
import type { Facade } from './facade';
import {
  PREVIEW_CHUNKS_NOTE,
  PREVIEW_CLOUD_TAIL,
  PREVIEW_EXPORT_FOLDER,
  PREVIEW_GENERIC_TAIL,
  PREVIEW_NO_DOCUMENTS_ANSWER,
  PREVIEW_WELCOME,
  createPreviewStore,
} from './previewStore';

const ID = /^[0-9a-z]{8}$/;

async function seeded() {
  const store = createPreviewStore();
  const [johnson, acme, doyle] = await store.listMatters();
  if (!johnson || !acme || !doyle) throw new Error('seed lacks its three matters');
  return { store, johnson, acme, doyle };
}

/** Runs an operation whose answer waits on timers, advancing the fake clock until it settles. */
async function settle<T>(promise: Promise<T>): Promise<T> {
  let outcome: { value: T } | { failure: unknown } | undefined;
  promise.then(
    (value) => (outcome = { value }),
    (failure: unknown) => (outcome = { failure }),
  );
  while (outcome === undefined) await vi.advanceTimersByTimeAsync(50);
  if ('failure' in outcome) throw outcome.failure;
  return outcome.value;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('preview seed', () => {
  it('holds three matters, newest first, with their document counts', async () => {
    const { store } = await seeded();
    const matters = await store.listMatters();
    expect(matters.map((m) => [m.name, m.documentCount])).toEqual([
      ['Johnson v. Meridian', 3],
      ['Acme — Series A', 0],
      ['Estate of R. Doyle', 0],
    ]);
    for (const m of matters) expect(m.id).toMatch(ID);
    const stamps = matters.map((m) => m.createdAt);
    expect([...stamps].sort().reverse()).toEqual(stamps);
  });

  it("gives the first matter its three documents, welcome message and import entry", async () => {
    const { store, johnson } = await seeded();
    const docs = await store.listDocuments(johnson.id);
    expect(docs.map((d) => [d.name, d.chunkCount, d.path])).toEqual([
      ['MSA.pdf', 12, '/Users/you/Matters/Johnson/MSA.pdf'],
      ['Complaint.pdf', 8, '/Users/you/Matters/Johnson/Complaint.pdf'],
      ['Exhibits.docx', 0, '/Users/you/Matters/Johnson/Exhibits.docx'],
    ]);
    const messages = await store.listMessages(johnson.id);
    expect(messages.map((m) => [m.role, m.content, m.citations])).toEqual([['assistant', PREVIEW_WELCOME, []]]);
    expect(await store.auditLog()).toMatchObject([
      {
        matterId: johnson.id,
        action: 'documents_imported',
        destination: 'local',
        model: 'nomic-embed-text',
        detail: '3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx',
      },
    ]);
  });

  it('starts with the settings of a fresh core, cloud off and no keys or logo', async () => {
    const { store } = await seeded();
    expect(await store.getSettings()).toEqual({ ...DEFAULT_SETTINGS, version: APP_VERSION });
  });

  it('every store starts afresh from the seed', async () => {
    const first = await seeded();
    await first.store.deleteMatter(first.johnson.id);
    const second = createPreviewStore();
    expect((await second.listMatters()).map((m) => m.name)).toContain('Johnson v. Meridian');
  });
});

describe('preview answers have the shapes of the core\'s', () => {
  type RecordName = keyof typeof RECORD_KEYS;
  // The record's keys in the core's order, and those of the records it holds.
  const expectShape = (value: unknown, name: RecordName) => {
    const record = value as Record<string, unknown>;
    expect(Object.keys(record), name).toEqual(RECORD_KEYS[name]);
    if (name === 'Message') for (const c of record.citations as unknown[]) expectShape(c, 'Citation');
    if (name === 'AskResult') (['user', 'assistant'] as const).forEach((k) => expectShape(record[k], 'Message'));
    if (name === 'DocumentView') for (const c of (record.chunks as unknown[] | null) ?? []) expectShape(c, 'ChunkPreview');
  };

  it('every answer carries exactly the contract\'s keys, in order', async () => {
    const { store, johnson, acme } = await seeded();
    const [msa, , exhibits] = await store.listDocuments(johnson.id);
    if (!msa || !exhibits) throw new Error('seed lacks its documents');
    const answers: [RecordName, unknown[]][] = [
      ['Matter', [...(await store.listMatters()), await store.createMatter('New')]],
      ['Document', [...(await store.listDocuments(johnson.id)), ...(await settle(store.addDocuments(acme.id)))]],
      ['Document', [await settle(store.reindexDocument(msa.id))]],
      ['Message', await store.listMessages(johnson.id)],
      ['AskResult', [await settle(store.ask(johnson.id, 'What is the indemnification cap?', true))]],
      ['DocumentView', [await store.documentView(msa.id, 'x'), await store.documentView(exhibits.id)]],
      ['AppSettings', [await store.getSettings(), await settle(store.pickLogo()), await settle(store.resetLogo())]],
      ['TestResult', [await store.testEngine(), await store.testCloudKey('openai', null)]],
      ['AuditEntry', await store.auditLog()],
      ['OcrLanguage', await store.ocrLanguages()],
    ];
    for (const [name, values] of answers) for (const value of values) expectShape(value, name);
  });
});

describe('preview matters and documents', () => {
  it('puts a created matter first with no documents', async () => {
    const { store } = await seeded();
    const created = await store.createMatter('Smith v. Jones');
    expect(created).toMatchObject({ name: 'Smith v. Jones', documentCount: 0 });
    const matters = await store.listMatters();
    expect(matters[0]).toEqual(created);
    expect(matters).toHaveLength(4);
  });

  it('adds Document-{n}.pdf numbered after the matter\'s count, with 6 chunks and an audit entry', async () => {
    const { store, johnson, acme } = await seeded();
    const [added] = await settle(store.addDocuments(johnson.id));
    expect(added).toMatchObject({ matterId: johnson.id, name: 'Document-4.pdf', chunkCount: 6 });
    const [first] = await settle(store.addDocuments(acme.id));
    expect(first?.name).toBe('Document-1.pdf');
    expect((await store.listDocuments(johnson.id)).map((d) => d.name)).toContain('Document-4.pdf');
    expect((await store.listMatters()).find((m) => m.id === johnson.id)?.documentCount).toBe(4);
    const [latest] = await store.auditLog();
    expect(latest).toMatchObject({ action: 'documents_imported', matterId: acme.id, detail: '1 file(s): Document-1.pdf' });
  });

  it('reads an added document as a scan, its row listed from the start, each stage in order', async () => {
    const { store, acme } = await seeded();
    const events: ImportProgress[] = [];
    store.onImportProgress((p) => events.push(p));
    const adding = settle(store.addDocuments(acme.id));
    await vi.advanceTimersByTimeAsync(0);
    expect((await store.listDocuments(acme.id)).map((d) => [d.name, d.chunkCount])).toEqual([['Document-1.pdf', 0]]);
    const [added] = await adding;
    expect(events.map((e) => `${e.stage} ${e.page}/${e.pages}`)).toEqual([
      'reading 0/0',
      ...[1, 2, 3, 4].map((n) => `recognising ${n}/4`),
      ...[1, 2, 3, 4, 5, 6].map((n) => `indexing ${n}/6`),
      'finished 0/0',
    ]);
    expect(new Set(events.map((e) => `${e.matterId} ${e.documentId} ${e.name}`))).toEqual(new Set([`${acme.id} ${added?.id} Document-1.pdf`]));
    expect(await store.cancelImport(added?.id ?? '')).toBe(false);
  });

  it('a cancelled import removes its document, ends with "cancelled", answers no document and records no import', async () => {
    const { store, acme } = await seeded();
    const events: ImportProgress[] = [];
    store.onImportProgress((p) => events.push(p));
    const auditBefore = (await store.auditLog()).length;
    const adding = settle(store.addDocuments(acme.id));
    await vi.advanceTimersByTimeAsync(250);
    const documentId = events[0]?.documentId ?? '';
    expect(await store.cancelImport(documentId)).toBe(true);
    expect(await store.listDocuments(acme.id)).toEqual([]);
    expect(await adding).toEqual([]);
    const stages = events.map((e) => e.stage);
    expect([stages.at(-1), stages.filter((s) => s === 'cancelled' || s === 'finished')]).toEqual(['cancelled', ['cancelled']]);
    expect((await store.auditLog()).length).toBe(auditBefore);
    expect(await store.cancelImport(documentId)).toBe(false);
  });

  it('re-indexes after 600 ms to 7 chunks and records it', async () => {
    const { store, johnson } = await seeded();
    const exhibits = (await store.listDocuments(johnson.id)).find((d) => d.name === 'Exhibits.docx');
    if (!exhibits) throw new Error('no Exhibits.docx');
    let answered = false;
    const pending = store.reindexDocument(exhibits.id).then((doc) => {
      answered = true;
      return doc;
    });
    await vi.advanceTimersByTimeAsync(599);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ id: exhibits.id, chunkCount: 7 });
    expect((await store.auditLog())[0]).toMatchObject({
      action: 'document_reindexed',
      detail: 'Exhibits.docx (7 passage(s))',
    });
  });

  it('re-indexing a missing document fails with the core\'s sentence', async () => {
    const { store } = await seeded();
    await expect(settle(store.reindexDocument('gone'))).rejects.toThrow('That document no longer exists.');
  });

  it('deletes a document with an audit entry naming it', async () => {
    const { store, johnson } = await seeded();
    const [msa] = await store.listDocuments(johnson.id);
    await store.deleteDocument(msa!.id);
    expect((await store.listDocuments(johnson.id)).map((d) => d.name)).toEqual(['Complaint.pdf', 'Exhibits.docx']);
    expect((await store.auditLog())[0]).toMatchObject({ action: 'document_deleted', detail: 'MSA.pdf', matterId: johnson.id });
  });

  it('deletes a matter with its documents and messages; the entry names it and has no matter id', async () => {
    const { store, johnson } = await seeded();
    await store.deleteMatter(johnson.id);
    expect((await store.listMatters()).map((m) => m.name)).toEqual(['Acme — Series A', 'Estate of R. Doyle']);
    expect(await store.listDocuments(johnson.id)).toEqual([]);
    expect(await store.listMessages(johnson.id)).toEqual([]);
    expect((await store.auditLog())[0]).toMatchObject({
      action: 'matter_deleted',
      matterId: null,
      detail: 'Johnson v. Meridian',
    });
  });
});

describe('preview ask', () => {
  it.each([
    ['a matter without documents', 'acme', 'What is the cap?', false, PREVIEW_NO_DOCUMENTS_ANSWER, 0],
    ['an indemnification question', 'johnson', 'How is INDEMNIFICATION limited?', false, 'capped', 2],
    ['a question about the cap', 'johnson', 'what cap applies', false, 'capped', 2],
    ['a question about carve-outs', 'johnson', 'Any carve-outs?', false, 'carve-outs', 2],
    ['any other question', 'johnson', 'Who are the parties?', false, PREVIEW_GENERIC_TAIL, 1],
  ] as const)('answers %s', async (_, which, question, useCloud, expected, citations) => {
    const fixture = await seeded();
    const matter = which === 'acme' ? fixture.acme : fixture.johnson;
    const result = await fixture.store.ask(matter.id, question, useCloud);
    expect(result.user).toMatchObject({ role: 'user', content: question, matterId: matter.id, citations: [] });
    expect(result.assistant.role).toBe('assistant');
    expect(result.assistant.content).toContain(expected);
    expect(result.assistant.citations).toHaveLength(citations);
    const stored = await fixture.store.listMessages(matter.id);
    expect(stored.slice(-2)).toEqual([result.user, result.assistant]);
  });

  it('cites MSA.pdf at excerpts 9 and 10 for the indemnification cap', async () => {
    const { store, johnson } = await seeded();
    const msa = (await store.listDocuments(johnson.id))[0]!;
    const { assistant } = await store.ask(johnson.id, 'indemnification cap?', false);
    expect(assistant.citations.map((c) => [c.docId, c.docName, c.locator])).toEqual([
      [msa.id, 'MSA.pdf', 'excerpt 9'],
      [msa.id, 'MSA.pdf', 'excerpt 10'],
    ]);
  });

  it('a generic answer cites the first document and ends with the preview note', async () => {
    const { store, johnson } = await seeded();
    const { assistant } = await store.ask(johnson.id, 'Summarise the complaint', false);
    expect(assistant.content.endsWith(PREVIEW_GENERIC_TAIL)).toBe(true);
    expect(assistant.citations[0]).toMatchObject({ docName: 'MSA.pdf' });
  });

  it('with cloud on, appends the cloud note and records the provider and its model', async () => {
    const { store, johnson } = await seeded();
    const { assistant } = await store.ask(johnson.id, 'Who are the parties?', true);
    expect(assistant.content.endsWith(PREVIEW_GENERIC_TAIL + PREVIEW_CLOUD_TAIL)).toBe(true);
    expect((await store.auditLog())[0]).toMatchObject({
      action: 'question_answered',
      destination: 'anthropic',
      model: 'claude-opus-4-8',
      matterId: johnson.id,
    });
  });

  it('records a local question with the answer model and its first 240 characters', async () => {
    const { store, johnson } = await seeded();
    const question = '§'.repeat(250);
    await store.ask(johnson.id, question, false);
    expect((await store.auditLog())[0]).toMatchObject({
      destination: 'local',
      model: 'qwen3:8b',
      detail: '§'.repeat(240),
    });
  });
});

describe('preview document view', () => {
  it('fails for a missing document', async () => {
    const { store } = await seeded();
    await expect(store.documentView('gone', null)).rejects.toThrow('That document no longer exists.');
  });

  it('shows stored passages with the note for a document without chunks', async () => {
    const { store, johnson } = await seeded();
    const exhibits = (await store.listDocuments(johnson.id))[2]!;
    const view = await store.documentView(exhibits.id, null);
    expect(view).toMatchObject({ mode: 'chunks', fullText: null, matchOffset: null, matchLen: null, note: PREVIEW_CHUNKS_NOTE });
    expect(view.chunks).toHaveLength(1);
  });

  it.each([
    ['a whole snippet', '9.4 Limitation. Each party — as § 9 says — is capped.', '9.4 Limitation. Each party — as § 9 says — is capped.'],
    ['a clipped snippet', 'The cap in Section 9.4 does not apply…', 'The cap in Section 9.4 does not apply'],
  ])('gives full text holding %s at its position', async (_, snippet, passage) => {
    const { store, johnson } = await seeded();
    const msa = (await store.listDocuments(johnson.id))[0]!;
    const view = await store.documentView(msa.id, snippet);
    expect(view.mode).toBe('full');
    const { fullText, matchOffset, matchLen } = view;
    expect(fullText?.slice(matchOffset!, matchOffset! + matchLen!)).toBe(passage);
  });

  it('gives full text without a position when there is no snippet', async () => {
    const { store, johnson } = await seeded();
    const msa = (await store.listDocuments(johnson.id))[0]!;
    expect(await store.documentView(msa.id)).toMatchObject({ mode: 'full', matchOffset: null, matchLen: null });
  });
});

describe('preview settings', () => {
  const base = {
    ollamaUrl: 'http://127.0.0.1:11500',
    genModel: 'llama3',
    embedModel: 'mxbai-embed-large',
    cloudEnabled: true,
    cloudProvider: 'openai',
    claudeModel: 'claude-sonnet-5',
    openaiModel: 'gpt-5-mini',
    googleModel: 'gemini-2.5-flash',
  };

  it('merges the sent values', async () => {
    const { store } = await seeded();
    expect(await store.saveSettings(base)).toMatchObject(base);
    expect(await store.getSettings()).toMatchObject(base);
  });

  it.each([
    ['a new key sets the flag and the hint', { claudeApiKey: 'sk-ant-api03-abcd9876' }, true, '…9876'],
    ['an omitted key leaves the saved one', {}, true, '…1234'],
    ['an empty key clears flag and hint', { claudeApiKey: '' }, false, ''],
  ])('%s', async (_, keys, has, hint) => {
    const { store } = await seeded();
    await store.saveSettings({ ...base, claudeApiKey: 'sk-ant-1234' });
    const saved = await store.saveSettings({ ...base, ...keys });
    expect([saved.hasClaudeKey, saved.claudeKeyHint]).toEqual([has, hint]);
    expect([saved.hasOpenaiKey, saved.hasGoogleKey]).toEqual([false, false]);
  });

  it('lists the installed recognition languages; saves a chosen list of them, keeps it when left out, refuses others', async () => {
    const { store } = await seeded();
    expect((await store.ocrLanguages()).map((l) => l.code)).toEqual(['eng', 'fra', 'deu']);
    expect((await store.saveSettings({ ...base, ocrLanguages: ['deu', 'eng'] })).ocrLanguages).toEqual(['deu', 'eng']);
    expect((await store.saveSettings(base)).ocrLanguages).toEqual(['deu', 'eng']);
    await expect(store.saveSettings({ ...base, ocrLanguages: [] })).rejects.toThrow('Choose at least one language');
    await expect(store.saveSettings({ ...base, ocrLanguages: ['eng', 'klingon'] })).rejects.toThrow('“klingon” is not an installed language.');
    expect((await store.getSettings()).ocrLanguages).toEqual(['deu', 'eng']);
  });

  it('picks the logo after 300 ms and resets it after 200 ms with the time', async () => {
    const { store } = await seeded();
    expect(await settle(store.pickLogo())).toMatchObject({ hasLogo: true, logoFilename: 'firm-logo.png' });
    const reset = await settle(store.resetLogo());
    expect(reset).toMatchObject({ hasLogo: false, logoFilename: null });
    expect(Number.isNaN(Date.parse(reset.logoResetAt ?? ''))).toBe(false);
  });

  it('tests the engine with the models it names', async () => {
    const { store } = await seeded();
    expect(await store.testEngine()).toEqual({
      ok: true,
      detail: 'Connected. Models ready: qwen3:8b + nomic-embed-text. (design preview)',
    });
  });

  it.each([
    ['no typed and no saved key', 'anthropic', null, false],
    ['a typed key', 'anthropic', 'sk-ant-x', true],
    ['the saved key of that provider', 'openai', null, true],
    ['a saved key of another provider only', 'google', null, false],
  ])('tests a cloud key with %s', async (_, provider, apiKey, ok) => {
    const { store } = await seeded();
    await store.saveSettings({ ...base, openaiApiKey: 'sk-proj-9999' });
    const result = await store.testCloudKey(provider, apiKey);
    expect(result).toEqual(
      ok ? { ok: true, detail: 'API key is valid. (design preview)' } : { ok: false, detail: 'No API key saved yet.' },
    );
  });
});

describe('preview audit log', () => {
  it('answers the newest 200 of 211 entries, or as many as the limit asks', async () => {
    const { store } = await seeded();
    for (let i = 0; i < 210; i++) {
      const matter = await store.createMatter(`M${i}`);
      await store.deleteMatter(matter.id);
    }
    const entries = await store.auditLog();
    expect(entries).toHaveLength(200);
    expect(entries[0]).toMatchObject({ action: 'matter_deleted', detail: 'M209' });
    expect(await store.auditLog(5)).toHaveLength(5);
  });
});

describe('preview engine', () => {
  function collect(store: Facade) {
    const engine: DownloadProgress[] = [];
    const pulls: PullProgress[] = [];
    const stops = [store.onEngineProgress((p) => engine.push(p)), store.onModelPullProgress((p) => pulls.push(p))];
    return { engine, pulls, stop: () => stops.forEach((s) => s()) };
  }

  it('needs the download until one simulated setup has run', async () => {
    const { store } = await seeded();
    expect(await store.engineStatus()).toBe('needsDownload');
    await settle(store.runEngineSetup());
    expect(await store.engineStatus()).toBe('alreadyRunning');
  });

  it('sends 12 downloading payloads 120 ms apart over 118 MB, then starting', async () => {
    const { store } = await seeded();
    const { engine } = collect(store);
    const setup = store.runEngineSetup();
    await vi.advanceTimersByTimeAsync(120);
    expect(engine).toEqual([{ stage: 'downloading', downloaded: 9_833_333, total: 118_000_000 }]);
    await settle(setup);
    expect(engine).toHaveLength(13);
    expect(engine.slice(0, 12).every((p) => p.stage === 'downloading' && p.total === 118_000_000)).toBe(true);
    expect(engine[11]?.downloaded).toBe(118_000_000);
    expect(engine[12]).toEqual({ stage: 'starting', downloaded: 0, total: 1 });
  });

  it('pulls the embedding model, then the answer model, 12 payloads each', async () => {
    const { store } = await seeded();
    const { pulls } = collect(store);
    await settle(store.pullModels());
    expect(pulls).toHaveLength(24);
    expect(pulls.slice(0, 12).every((p) => p.model === 'nomic-embed-text' && p.total === 274_000_000)).toBe(true);
    expect(pulls.slice(12).every((p) => p.model === 'qwen3:8b' && p.total === 5_200_000_000)).toBe(true);
    expect(pulls.every((p) => p.status === 'downloading')).toBe(true);
    expect([pulls[11]?.completed, pulls[23]?.completed]).toEqual([274_000_000, 5_200_000_000]);
  });

  it('stops delivering to a listener once it unsubscribes', async () => {
    const { store } = await seeded();
    const { engine, stop } = collect(store);
    const setup = store.runEngineSetup();
    await vi.advanceTimersByTimeAsync(250);
    stop();
    await settle(setup);
    expect(engine).toHaveLength(2);
  });
});

describe('preview export', () => {
  it('answers a path named after the matter after 300 ms and records the export with the matter name', async () => {
    const { store, johnson } = await seeded();
    expect(await settle(store.exportPdf(johnson.id, johnson.name))).toBe(`${PREVIEW_EXPORT_FOLDER}Johnson_v_Meridian.pdf`);
    expect((await store.auditLog())[0]).toMatchObject({
      action: 'conversation_exported',
      matterId: johnson.id,
      detail: 'Johnson v. Meridian',
    });
  });
});

describe('preview backups', () => {
  it('a restore brings back the backed-up matters and records it; a wrong passphrase changes nothing', async () => {
    const store = createPreviewStore();
    const dest = await store.pickBackupDestination();
    expect(dest).toMatch(/\.brevanto-backup$/);
    await expect(store.exportBackup(dest as string, 'short')).rejects.toThrow('at least 12 characters');
    const progress: string[] = [];
    const stop = store.onBackupProgress((p) => progress.push(p.stage));
    expect(await settle(store.exportBackup(dest as string, 'a long passphrase'))).toEqual({ matterCount: 3 });
    stop();
    expect(progress).toContain('writing');
    expect(progress.at(-1)).toBe('checking');
    expect((await store.auditLog())[0]).toMatchObject({ action: 'backup_exported', matterId: null });

    await store.createMatter('Made after the backup');
    expect(await store.pickBackupFile()).toBe(dest);
    await expect(store.restoreBackup(dest as string, 'not the passphrase')).rejects.toThrow('That passphrase does not open');
    expect(await store.listMatters()).toHaveLength(4);
    expect(await settle(store.restoreBackup(dest as string, 'a long passphrase'))).toEqual({ matterCount: 3 });
    expect((await store.listMatters()).map((m) => m.name)).not.toContain('Made after the backup');
    expect((await store.auditLog())[0]).toMatchObject({ action: 'backup_restored' });
  });
});
