import { DEFAULT_SETTINGS, ERRORS, RECORD_KEYS } from '../contract.gen';
import type {
  AppSettings,
  AuditEntry,
  Citation,
  Document,
  DownloadProgress,
  ImportProgress,
  ImportStage,
  Matter,
  Message,
  OcrLanguage,
  PullProgress,
  SaveSettingsInput,
} from '../types';
import type { BackupProgress, BackupResult } from '../types';
import { BACKUP_MIN_CHARACTERS, BACKUP_SHORT_SENTENCE, characterCount } from '../backupForm';
import {
  BACKUP_PROGRESS_EVENT,
  backupFileName,
  CommandError,
  ENGINE_PROGRESS_EVENT,
  exportStem,
  IMPORT_PROGRESS_EVENT,
  MODEL_PULL_PROGRESS_EVENT,
  type Facade,
} from './facade';
import { APP_VERSION } from '../version';

// The design preview: every operation answered from memory with sample data,
// so the page can be worked on in an ordinary browser. It starts from the same
// seed on every load and keeps nothing.

const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';
const NO_DOCUMENT = ERRORS.documentGone;
const AUDIT_DEFAULT_LIMIT = 200;
const QUESTION_DETAIL_CHARS = 240;

export const PREVIEW_NO_DOCUMENTS_ANSWER =
  'This matter has no documents yet. Add some with “Add documents,” then ask again.';
export const PREVIEW_GENERIC_TAIL =
  '(Design preview — the on-device model returns fully sourced answers in the packaged app.)';
export const PREVIEW_CLOUD_TAIL = ' [Answered via opt-in cloud model.]';
export const PREVIEW_WELCOME =
  'Welcome to Brevanto. Add documents to this matter, then ask me anything about them in plain English. Every answer I give will cite the exact source passage.';
export const PREVIEW_EXPORT_FOLDER = '/Users/you/Documents/';
const PREVIEW_WRONG_PASSPHRASE =
  'That passphrase does not open this file. Check the passphrase (capital letters count), or choose the backup file itself. Nothing was changed.';
const mattersPhrase = (n: number) => `${n} ${n === 1 ? 'matter' : 'matters'}`;
export const PREVIEW_CHUNKS_NOTE =
  "The original file isn't available for this document — showing the indexed passages instead.";

const INDEMNITY_QUESTION = /indemnif|cap|carve/i;
const INDEMNITY_ANSWER =
  "Under the Master Services Agreement, each party's indemnification obligation is capped at the fees paid or payable in the twelve months before the claim (MSA § 9.4).\n\n" +
  'The cap does not reach the carve-outs in § 9.5: breaches of confidentiality, gross negligence or wilful misconduct, and third-party IP infringement claims remain uncapped.';
const INDEMNITY_SOURCES: { locator: string; snippet: string }[] = [
  {
    locator: 'excerpt 9',
    snippet:
      "9.4 Limitation. Except for the Excluded Claims, each party's aggregate liability for indemnification under this Section 9 shall not exceed the fees paid or payable by Customer in the twelve (12) months preceding the event giving rise to the claim.",
  },
  {
    locator: 'excerpt 10',
    snippet:
      "9.5 Excluded Claims. The limitation in Section 9.4 shall not apply to (a) a party's breach of Section 7 (Confidentiality), (b) a party's gross negligence or wilful misconduct, or (c) Provider's indemnity for third-party intellectual property infringement claims.",
  },
];

const SETUP_ARCHIVE_BYTES = 118_000_000;
const PREVIEW_MODEL_BYTES = [274_000_000, 5_200_000_000];
const PROGRESS_STEPS = 12;
const PROGRESS_INTERVAL_MS = 120;
// An added document is read as a short scan: a few pages recognised, then its passages indexed.
const PREVIEW_SCANNED_PAGES = 4;
const PREVIEW_PASSAGES = 6;
const IMPORT_STEP_MS = 100;
export const PREVIEW_OCR_LANGUAGES: readonly OcrLanguage[] = [
  { code: 'eng', name: 'English' },
  { code: 'fra', name: 'French' },
  { code: 'deu', name: 'German' },
];
const NO_LANGUAGE = 'Choose at least one language to read scanned pages in.';

interface StoredMatter {
  id: string;
  name: string;
  createdAt: string;
}

function newId(): string {
  let id = '';
  for (let i = 0; i < 8; i++) id += ID_ALPHABET[Math.floor(Math.random() * ID_ALPHABET.length)];
  return id;
}

const now = (): string => new Date().toISOString();
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const daysAgo = (days: number): string => new Date(Date.now() - days * 86_400_000).toISOString();

function keyHint(key: string): string {
  return `…${key.slice(-4)}`;
}

function hasKeyFor(settings: AppSettings, provider: string): boolean {
  if (provider === 'anthropic') return settings.hasClaudeKey;
  if (provider === 'openai') return settings.hasOpenaiKey;
  return settings.hasGoogleKey;
}

function cloudModel(settings: AppSettings): string {
  if (settings.cloudProvider === 'anthropic') return settings.claudeModel;
  if (settings.cloudProvider === 'openai') return settings.openaiModel;
  return settings.googleModel;
}

function withoutEllipsis(snippet: string): string {
  return snippet.endsWith('…') ? snippet.slice(0, -1).trimEnd() : snippet;
}

/** The settings of a fresh core, keys in the core's order. */
function freshSettings(): AppSettings {
  const settings = {} as Record<string, unknown>;
  const defaults: Record<string, unknown> = { ...DEFAULT_SETTINGS, version: APP_VERSION };
  for (const key of RECORD_KEYS.AppSettings) settings[key] = structuredClone(defaults[key]);
  return settings as unknown as AppSettings;
}

/** A fresh preview store, seeded; each call gives an independent one. */
export function createPreviewStore(): Facade {
  const matters: StoredMatter[] = [];
  const documents: Document[] = [];
  const messages: Message[] = [];
  const audit: AuditEntry[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let engineInstalled = false;
  let settings: AppSettings = freshSettings();

  const addAudit = (entry: Omit<AuditEntry, 'id' | 'createdAt'>) => {
    audit.unshift({ id: newId(), ...entry, createdAt: now() });
  };
  const emit = (event: string, payload: unknown) => {
    for (const listener of listeners.get(event) ?? []) listener(payload);
  };
  const listen = (event: string, listener: (payload: unknown) => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  };
  // Backups made in this preview, by path; the open dialog offers the last one.
  const backups = new Map<
    string,
    {
      passphrase: string;
      state: { matters: StoredMatter[]; documents: Document[]; messages: Message[]; audit: AuditEntry[]; settings: AppSettings };
    }
  >();
  let lastBackup: string | null = null;
  // As the core words it: the file name and the number of matters.
  const auditBackup = (action: 'backup_exported' | 'backup_restored', path: string) =>
    addAudit({
      matterId: null,
      action,
      destination: 'local',
      model: null,
      detail: `${path.split('/').pop()} (${mattersPhrase(matters.length)})`,
    });
  const backupSteps = async (stage: 'writing' | 'restoring') => {
    const total = 40_000_000;
    for (let step = 1; step <= PROGRESS_STEPS; step++) {
      await sleep(40);
      emit(BACKUP_PROGRESS_EVENT, { stage, done: (total * step) / PROGRESS_STEPS, total } satisfies BackupProgress);
    }
    emit(BACKUP_PROGRESS_EVENT, { stage: 'checking', done: 0, total: 0 } satisfies BackupProgress);
    await sleep(150);
  };
  // Imports running now, by document id; a cancelled one is marked and stops at its next step.
  const importing = new Map<string, { cancelled: boolean }>();
  const importStep = (doc: Document, stage: ImportStage, page = 0, pages = 0) =>
    emit(IMPORT_PROGRESS_EVENT, {
      matterId: doc.matterId,
      documentId: doc.id,
      name: doc.name,
      stage,
      page,
      pages,
    } satisfies ImportProgress);
  // Reads one document as the core does: its row is stored first, its
  // passages at the end; a cancelled import leaves nothing of it.
  const importOne = async (doc: Document): Promise<boolean> => {
    const run = { cancelled: false };
    importing.set(doc.id, run);
    documents.push(doc);
    const steps: [ImportStage, number, number][] = [
      ['reading', 0, 0],
      ...Array.from({ length: PREVIEW_SCANNED_PAGES }, (_, i): [ImportStage, number, number] => ['recognising', i + 1, PREVIEW_SCANNED_PAGES]),
      ...Array.from({ length: PREVIEW_PASSAGES }, (_, i): [ImportStage, number, number] => ['indexing', i + 1, PREVIEW_PASSAGES]),
    ];
    try {
      for (const [stage, page, pages] of steps) {
        importStep(doc, stage, page, pages);
        await sleep(IMPORT_STEP_MS);
        if (run.cancelled) {
          importStep(doc, 'cancelled');
          return false;
        }
      }
      doc.chunkCount = PREVIEW_PASSAGES;
      importStep(doc, 'finished');
      return true;
    } finally {
      importing.delete(doc.id);
    }
  };
  const docsOf = (matterId: string) => documents.filter((d) => d.matterId === matterId);
  const toMatter = (m: StoredMatter): Matter => ({ ...m, documentCount: docsOf(m.id).length });
  const findDocument = (documentId: string): Document => {
    const doc = documents.find((d) => d.id === documentId);
    if (!doc) throw new CommandError(NO_DOCUMENT);
    return doc;
  };
  const addMessage = (matterId: string, role: Message['role'], content: string, citations: Citation[]) => {
    const message: Message = { id: newId(), matterId, role, content, citations, createdAt: now() };
    messages.push(message);
    return message;
  };
  const removeWhere = <T>(list: T[], doomed: (item: T) => boolean) => {
    for (let i = list.length - 1; i >= 0; i--) if (doomed(list[i] as T)) list.splice(i, 1);
  };

  // Seed: three matters, newest first; the first one holds three documents.
  const seedMatters = [
    { name: 'Johnson v. Meridian', age: 1 },
    { name: 'Acme — Series A', age: 4 },
    { name: 'Estate of R. Doyle', age: 9 },
  ].map(({ name, age }) => ({ id: newId(), name, createdAt: daysAgo(age) }));
  matters.push(...seedMatters);
  const johnson = seedMatters[0] as StoredMatter;
  for (const [name, chunkCount] of [
    ['MSA.pdf', 12],
    ['Complaint.pdf', 8],
    ['Exhibits.docx', 0],
  ] as const) {
    documents.push({
      id: newId(),
      matterId: johnson.id,
      name,
      path: `/Users/you/Matters/Johnson/${name}`,
      addedAt: daysAgo(1),
      chunkCount,
      needsReindex: false,
    });
  }
  messages.push({
    id: newId(),
    matterId: johnson.id,
    role: 'assistant',
    content: PREVIEW_WELCOME,
    citations: [],
    createdAt: daysAgo(1),
  });
  addAudit({
    matterId: johnson.id,
    action: 'documents_imported',
    destination: 'local',
    model: 'nomic-embed-text',
    detail: '3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx',
  });

  const answerFor = (matterId: string, question: string): { content: string; citations: Citation[] } => {
    const docs = docsOf(matterId);
    const first = docs[0];
    if (!first) return { content: PREVIEW_NO_DOCUMENTS_ANSWER, citations: [] };
    if (INDEMNITY_QUESTION.test(question)) {
      const msa = docs.find((d) => d.name === 'MSA.pdf') ?? first;
      return {
        content: INDEMNITY_ANSWER,
        citations: INDEMNITY_SOURCES.map((s) => ({ docId: msa.id, docName: 'MSA.pdf', ...s, pages: null })),
      };
    }
    return {
      content:
        `The closest passage in this matter comes from ${first.name}; it is quoted below so you can check it in context.\n\n` +
        PREVIEW_GENERIC_TAIL,
      citations: [
        {
          docId: first.id,
          docName: first.name,
          locator: 'excerpt 1',
          snippet: `This passage of ${first.name} stands in for the text the on-device model retrieves when you ask about your own documents.`,
          pages: null,
        },
      ],
    };
  };

  return {
    preview: true,
    async listMatters() {
      return matters.map(toMatter);
    },
    async createMatter(name) {
      const matter = { id: newId(), name, createdAt: now() };
      matters.unshift(matter);
      return toMatter(matter);
    },
    async listDocuments(matterId) {
      return docsOf(matterId).map((d) => ({ ...d }));
    },
    async addDocuments(matterId) {
      const name = `Document-${docsOf(matterId).length + 1}.pdf`;
      const doc: Document = {
        id: newId(),
        matterId,
        name,
        path: `/Users/you/Documents/${name}`,
        addedAt: now(),
        chunkCount: 0,
        needsReindex: false,
      };
      if (!(await importOne(doc))) return [];
      addAudit({
        matterId,
        action: 'documents_imported',
        destination: 'local',
        model: settings.embedModel,
        detail: `1 file(s): ${name}`,
      });
      return [{ ...doc }];
    },
    async cancelImport(documentId) {
      const run = importing.get(documentId);
      if (!run) return false;
      run.cancelled = true;
      importing.delete(documentId);
      removeWhere(documents, (d) => d.id === documentId);
      return true;
    },
    onImportProgress: (listener) => listen(IMPORT_PROGRESS_EVENT, (p) => listener(p as ImportProgress)),
    async reindexDocument(documentId) {
      await sleep(600);
      const doc = findDocument(documentId);
      doc.chunkCount = 7;
      addAudit({
        matterId: doc.matterId,
        action: 'document_reindexed',
        destination: 'local',
        model: settings.embedModel,
        detail: `${doc.name} (7 passage(s))`,
      });
      return { ...doc };
    },
    async deleteDocument(documentId) {
      const doc = documents.find((d) => d.id === documentId);
      if (!doc) return;
      removeWhere(documents, (d) => d.id === documentId);
      addAudit({
        matterId: doc.matterId,
        action: 'document_deleted',
        destination: 'local',
        model: null,
        detail: doc.name,
      });
    },
    async deleteMatter(matterId) {
      const matter = matters.find((m) => m.id === matterId);
      removeWhere(documents, (d) => d.matterId === matterId);
      removeWhere(messages, (m) => m.matterId === matterId);
      removeWhere(matters, (m) => m.id === matterId);
      addAudit({
        matterId: null,
        action: 'matter_deleted',
        destination: 'local',
        model: null,
        detail: matter ? matter.name : matterId,
      });
    },
    async listMessages(matterId) {
      return messages.filter((m) => m.matterId === matterId).map((m) => ({ ...m }));
    },
    async ask(matterId, question, useCloud) {
      const user = addMessage(matterId, 'user', question, []);
      const answer = answerFor(matterId, question);
      const content = useCloud ? answer.content + PREVIEW_CLOUD_TAIL : answer.content;
      const assistant = addMessage(matterId, 'assistant', content, answer.citations);
      addAudit({
        matterId,
        action: 'question_answered',
        destination: useCloud ? settings.cloudProvider : 'local',
        model: useCloud ? cloudModel(settings) : settings.genModel,
        detail: Array.from(question).slice(0, QUESTION_DETAIL_CHARS).join(''),
      });
      return { user: { ...user }, assistant: { ...assistant } };
    },
    async exportPdf(matterId, matterName) {
      await sleep(300);
      addAudit({
        matterId,
        action: 'conversation_exported',
        destination: 'local',
        model: null,
        detail: matterName,
      });
      return `${PREVIEW_EXPORT_FOLDER}${exportStem(matterName)}.pdf`;
    },
    // There is no file manager to show in a browser; the request is answered as done.
    async showInFolder() {},
    async documentView(documentId, snippet) {
      const doc = findDocument(documentId);
      const passage = snippet ? withoutEllipsis(snippet) : '';
      if (doc.chunkCount === 0) {
        return {
          mode: 'chunks',
          fullText: null,
          chunks: [
            {
              ordinal: 0,
              text:
                passage ||
                `This is where the indexed passages of ${doc.name} appear once it has been indexed.`,
            },
          ],
          matchOffset: null,
          matchLen: null,
          note: PREVIEW_CHUNKS_NOTE,
          text: null,
          passageOffset: null,
          passageLen: null,
        };
      }
      const before =
        `${doc.name} — design preview text. In the packaged app this view shows the document's own text, ` +
        'with the passage that an answer cites highlighted where it occurs.\n\n';
      const after =
        '\n\nThe surrounding clauses would continue here, exactly as they appear in the original file, ' +
        'so the cited passage can be read in its context.';
      const fullText = before + passage + after;
      return {
        mode: 'full',
        fullText,
        chunks: null,
        matchOffset: passage ? before.length : null,
        matchLen: passage ? passage.length : null,
        note: null,
        text: fullText,
        passageOffset: passage ? before.length : null,
        passageLen: passage ? passage.length : null,
      };
    },
    // A browser has no PDF renderer: the preview's sources have no pages, so
    // the viewer asks for a page only when a caller does; it then shows the text.
    async documentPage(documentId) {
      findDocument(documentId);
      throw new CommandError('Pages are drawn by the desktop app; the design preview shows the text.');
    },
    async getSettings() {
      return { ...settings };
    },
    async saveSettings(input: SaveSettingsInput) {
      const next: AppSettings = {
        ...settings,
        ollamaUrl: input.ollamaUrl,
        genModel: input.genModel,
        embedModel: input.embedModel,
        cloudEnabled: input.cloudEnabled,
        cloudProvider: input.cloudProvider,
        claudeModel: input.claudeModel,
        openaiModel: input.openaiModel,
        googleModel: input.googleModel,
      };
      const applyKey = (key: string | null | undefined, set: (has: boolean, hint: string) => void) => {
        if (key == null) return;
        set(key !== '', key === '' ? '' : keyHint(key));
      };
      if (input.ocrLanguages != null) {
        if (input.ocrLanguages.length === 0) throw new CommandError(NO_LANGUAGE);
        const missing = input.ocrLanguages.find((code) => !PREVIEW_OCR_LANGUAGES.some((l) => l.code === code));
        if (missing !== undefined) throw new CommandError(`“${missing}” is not an installed language.`);
        next.ocrLanguages = [...input.ocrLanguages];
      }
      applyKey(input.claudeApiKey, (has, hint) => {
        next.hasClaudeKey = has;
        next.claudeKeyHint = hint;
      });
      applyKey(input.openaiApiKey, (has, hint) => {
        next.hasOpenaiKey = has;
        next.openaiKeyHint = hint;
      });
      applyKey(input.googleApiKey, (has, hint) => {
        next.hasGoogleKey = has;
        next.googleKeyHint = hint;
      });
      settings = next;
      return { ...settings };
    },
    async ocrLanguages() {
      return PREVIEW_OCR_LANGUAGES.map((l) => ({ ...l }));
    },
    async pickLogo() {
      await sleep(300);
      settings = { ...settings, hasLogo: true, logoFilename: 'firm-logo.png' };
      return { ...settings };
    },
    async resetLogo() {
      await sleep(200);
      settings = { ...settings, hasLogo: false, logoFilename: null, logoResetAt: now() };
      return { ...settings };
    },
    async testEngine() {
      return {
        ok: true,
        detail: `Connected. Models ready: ${settings.genModel} + ${settings.embedModel}. (design preview)`,
      };
    },
    async testCloudKey(provider, apiKey) {
      if (!apiKey && !hasKeyFor(settings, provider)) return { ok: false, detail: ERRORS.noSavedKey };
      return { ok: true, detail: 'API key is valid. (design preview)' };
    },
    async auditLog(limit) {
      return audit.slice(0, limit ?? AUDIT_DEFAULT_LIMIT).map((e) => ({ ...e }));
    },
    async engineStatus() {
      return engineInstalled ? 'alreadyRunning' : 'needsDownload';
    },
    async runEngineSetup() {
      for (let step = 1; step <= PROGRESS_STEPS; step++) {
        await sleep(PROGRESS_INTERVAL_MS);
        const payload: DownloadProgress = {
          stage: 'downloading',
          downloaded: Math.round((SETUP_ARCHIVE_BYTES * step) / PROGRESS_STEPS),
          total: SETUP_ARCHIVE_BYTES,
        };
        emit(ENGINE_PROGRESS_EVENT, payload);
      }
      emit(ENGINE_PROGRESS_EVENT, { stage: 'starting', downloaded: 0, total: 1 } satisfies DownloadProgress);
      await sleep(300);
      engineInstalled = true;
    },
    async pullModels() {
      const models = [settings.embedModel, settings.genModel];
      for (const [index, model] of models.entries()) {
        const total = PREVIEW_MODEL_BYTES[index] ?? 0;
        for (let step = 1; step <= PROGRESS_STEPS; step++) {
          await sleep(PROGRESS_INTERVAL_MS);
          const payload: PullProgress = {
            model,
            status: 'downloading',
            completed: Math.round((total * step) / PROGRESS_STEPS),
            total,
          };
          emit(MODEL_PULL_PROGRESS_EVENT, payload);
        }
      }
    },
    onEngineProgress: (listener) => listen(ENGINE_PROGRESS_EVENT, (p) => listener(p as DownloadProgress)),
    onModelPullProgress: (listener) =>
      listen(MODEL_PULL_PROGRESS_EVENT, (p) => listener(p as PullProgress)),
    async pickBackupDestination() {
      return `${PREVIEW_EXPORT_FOLDER}${backupFileName(new Date())}`;
    },
    async exportBackup(destPath, passphrase) {
      if (characterCount(passphrase) < BACKUP_MIN_CHARACTERS) throw new CommandError(BACKUP_SHORT_SENTENCE);
      await backupSteps('writing');
      backups.set(destPath, {
        passphrase,
        state: structuredClone({ matters, documents, messages, audit, settings }),
      });
      lastBackup = destPath;
      auditBackup('backup_exported', destPath);
      return { matterCount: matters.length } satisfies BackupResult;
    },
    async pickBackupFile() {
      return lastBackup;
    },
    async restoreBackup(path, passphrase) {
      const backup = backups.get(path);
      if (!backup) {
        throw new CommandError('Could not read the backup: No such file or directory (os error 2) Nothing was changed.');
      }
      if (backup.passphrase !== passphrase) throw new CommandError(PREVIEW_WRONG_PASSPHRASE);
      await backupSteps('restoring');
      const copy = structuredClone(backup.state);
      matters.splice(0, matters.length, ...copy.matters);
      documents.splice(0, documents.length, ...copy.documents);
      messages.splice(0, messages.length, ...copy.messages);
      audit.splice(0, audit.length, ...copy.audit);
      settings = copy.settings;
      auditBackup('backup_restored', path);
      return { matterCount: matters.length } satisfies BackupResult;
    },
    onBackupProgress: (listener) => listen(BACKUP_PROGRESS_EVENT, (p) => listener(p as BackupProgress)),
  };
}
