import { importEnded, importsAfter } from './importProgress';
import { cloudAvailable } from './model';
import type {
  AppSettings,
  AskResult,
  Citation,
  Document,
  EngineStatus,
  ImportProgress,
  Matter,
  Message,
  TestResult,
} from './types';

/** A message as the page shows it: a failure notice also knows the question to send again. */
export interface ShownMessage extends Message {
  retry?: { pendingId: string; question: string };
}

/** What a notice offers besides dismissing it. */
export type NoticeAction = { kind: 'showInFolder'; path: string };

/** A passing message over the page: a failure to read, or a success with an optional action. */
export interface Notice {
  id: number;
  tone: 'error' | 'success';
  title: string;
  detail: string;
  action?: NoticeAction;
}

/** At most this many notices are on screen; the oldest go first. */
export const MAX_NOTICES = 3;

/** The page's top-level state; lost when the page reloads. */
export interface PageState {
  /** Newest first, as the core lists them. */
  matters: Matter[];
  selectedMatterId: string | null;
  /** Of the selected matter, oldest first. */
  documents: Document[];
  /** Conversation of the selected matter, oldest first. */
  messages: ShownMessage[];
  /** The selected matter's documents and messages are on their way. */
  loadingSelection: boolean;
  /** Why they could not be loaded, until the next load. */
  selectionError: string | null;
  /** The matter whose question is being answered; one question at a time. */
  askingMatterId: string | null;
  addingDocuments: boolean;
  /** The imports running now, of any matter, in the order they started; each as its last event told. */
  imports: ImportProgress[];
  /** Documents whose import has ended (the latest few): a late event of theirs is ignored. */
  endedImports: string[];
  /** The conversation's cloud-assist switch; never stored. */
  useCloud: boolean;
  settings: AppSettings | null;
  /** "checking" until the start-up calls have answered. */
  engineStatus: 'checking' | EngineStatus;
  settingsOpen: boolean;
  auditLogOpen: boolean;
  /** The citation whose source the document viewer shows. */
  viewerCitation: Citation | null;
  /** The last probe of the local engine; null until the first one answers. */
  engineHealth: TestResult | null;
  notices: Notice[];
  nextNoticeId: number;
}

export const initialPageState: PageState = {
  matters: [],
  selectedMatterId: null,
  documents: [],
  messages: [],
  loadingSelection: false,
  selectionError: null,
  askingMatterId: null,
  addingDocuments: false,
  imports: [],
  endedImports: [],
  useCloud: false,
  settings: null,
  engineStatus: 'checking',
  settingsOpen: false,
  auditLogOpen: false,
  viewerCitation: null,
  engineHealth: null,
  notices: [],
  nextNoticeId: 1,
};

// Each transition below is pure: the page applies it to the state current at
// the moment a command answers.

/** The cloud switch cannot stay on while cloud assist is unavailable. */
export function enforceCloudRule(state: PageState): PageState {
  return state.useCloud && !cloudAvailable(state.settings) ? { ...state, useCloud: false } : state;
}

/**
 * Selects a matter (or none). The previous matter's documents and
 * conversation leave the screen at once; the new ones are loading.
 */
export function selected(state: PageState, matterId: string | null): PageState {
  if (state.selectedMatterId === matterId) return state;
  return {
    ...state,
    selectedMatterId: matterId,
    documents: [],
    messages: [],
    loadingSelection: matterId !== null,
    selectionError: null,
  };
}

export function started(
  state: PageState,
  matters: Matter[],
  settings: AppSettings,
  engineStatus: EngineStatus,
): PageState {
  const next = { ...state, matters, settings, engineStatus };
  return next.selectedMatterId === null ? selected(next, matters[0]?.id ?? null) : next;
}

/**
 * A restore replaced the database: the lists and settings are the restored
 * ones, and the selection stays (loading again) when its matter came back.
 */
export function restoredFromBackup(state: PageState, matters: Matter[], settings: AppSettings): PageState {
  const next = { ...state, matters, settings };
  if (state.selectedMatterId !== null && matters.some((m) => m.id === state.selectedMatterId)) {
    return selectionReloading(next);
  }
  return selected({ ...next, selectedMatterId: null }, matters[0]?.id ?? null);
}

/** A selection that is loaded again (after its load failed) shows its loading state again. */
export function selectionReloading(state: PageState): PageState {
  return state.selectedMatterId === null ? state : { ...state, loadingSelection: true, selectionError: null };
}

/** Applies a selection's loads only while that matter is still the selected one. */
export function selectionLoaded(
  state: PageState,
  matterId: string,
  documents: Document[],
  messages: Message[],
): PageState {
  if (state.selectedMatterId !== matterId) return state;
  return { ...state, documents, messages, loadingSelection: false, selectionError: null };
}

export function selectionFailed(state: PageState, matterId: string, sentence: string): PageState {
  if (state.selectedMatterId !== matterId) return state;
  return { ...state, loadingSelection: false, selectionError: sentence };
}

export function matterCreated(state: PageState, matter: Matter): PageState {
  return selected({ ...state, matters: [matter, ...state.matters] }, matter.id);
}

export function matterDeleted(state: PageState, matterId: string): PageState {
  const matters = state.matters.filter((m) => m.id !== matterId);
  const next = { ...state, matters };
  return state.selectedMatterId === matterId ? selected(next, matters[0]?.id ?? null) : next;
}

export function documentsAdded(state: PageState, matterId: string, added: Document[]): PageState {
  if (added.length === 0) return state;
  const matters = state.matters.map((m) =>
    m.id === matterId ? { ...m, documentCount: m.documentCount + added.length } : m,
  );
  if (state.selectedMatterId !== matterId) return { ...state, matters };
  // A reload of the same matter may already have brought them.
  const shown = new Set(state.documents.map((d) => d.id));
  const documents = [...state.documents, ...added.filter((d) => !shown.has(d.id))];
  return { ...state, matters, documents };
}

/** How many ended imports are remembered; late events come within moments, not hundreds of imports later. */
const ENDED_IMPORTS_KEPT = 100;

function importEndedFor(state: PageState, documentId: string): Pick<PageState, 'imports' | 'endedImports'> {
  return {
    imports: state.imports.filter((p) => p.documentId !== documentId),
    endedImports: [...state.endedImports.filter((id) => id !== documentId), documentId].slice(-ENDED_IMPORTS_KEPT),
  };
}

/** An import-progress event: the document's row shows it; an ended import leaves the running ones. */
export function importProgressed(state: PageState, event: ImportProgress): PageState {
  if (importEnded(event.stage)) return { ...state, ...importEndedFor(state, event.documentId) };
  return { ...state, imports: importsAfter(state.imports, new Set(state.endedImports), event) };
}

/**
 * import_documents answered (or failed): one batch runs at a time, so an
 * import still shown as running has ended without its last event reaching
 * the page.
 */
export function importBatchEnded(state: PageState): PageState {
  if (state.imports.length === 0) return state;
  const ended = state.imports.map((p) => p.documentId);
  return {
    ...state,
    imports: [],
    endedImports: [...state.endedImports.filter((id) => !ended.includes(id)), ...ended].slice(-ENDED_IMPORTS_KEPT),
  };
}

/** cancel_import answered true: the core has removed the document, so its row goes and a notice says so. */
export function importCancelled(state: PageState, documentId: string, name: string): PageState {
  const next = {
    ...state,
    ...importEndedFor(state, documentId),
    documents: state.documents.filter((d) => d.id !== documentId),
  };
  return noticeAdded(next, { tone: 'success', title: `Import of “${name}” cancelled.`, detail: '' });
}

/** The selected matter's documents listed again (after an import ended); dropped if another matter is shown meanwhile. */
export function documentsRefreshed(state: PageState, matterId: string, documents: Document[]): PageState {
  if (state.selectedMatterId !== matterId || state.loadingSelection) return state;
  return { ...state, documents };
}

export function documentDeleted(state: PageState, documentId: string, matterId: string): PageState {
  return {
    ...state,
    documents: state.documents.filter((d) => d.id !== documentId),
    matters: state.matters.map((m) =>
      m.id === matterId ? { ...m, documentCount: Math.max(0, m.documentCount - 1) } : m,
    ),
  };
}

export function documentReindexed(state: PageState, doc: Document): PageState {
  return { ...state, documents: state.documents.map((d) => (d.id === doc.id ? doc : d)) };
}

// ---------- Conversation ----------

/** The question as shown from sending until `ask` answers; never stored by the core. */
export function pendingQuestion(matterId: string, question: string, now: Date = new Date()): Message {
  return {
    id: `tmp-${now.getTime()}`,
    matterId,
    role: 'user',
    content: question,
    citations: [],
    createdAt: now.toISOString(),
  };
}

/** Shown after `ask` failed; stays until the conversation is reloaded. */
export function failureNotice(matterId: string, sentence: string, now: Date = new Date()): Message {
  return {
    id: `err-${now.getTime()}`,
    matterId,
    role: 'assistant',
    content: `Something went wrong: ${sentence}`,
    citations: [],
    createdAt: now.toISOString(),
  };
}

export function askStarted(state: PageState, pending: Message): PageState {
  const shown = state.selectedMatterId === pending.matterId;
  return {
    ...state,
    askingMatterId: pending.matterId,
    messages: shown ? [...state.messages, pending] : state.messages,
  };
}

/**
 * The stored question and answer replace the pending question, but only in
 * the asked matter's conversation. A reload in the meantime may already show
 * the stored question, so nothing is added twice.
 */
export function askAnswered(state: PageState, pending: Message, result: AskResult): PageState {
  const next = { ...state, askingMatterId: null };
  if (state.selectedMatterId !== pending.matterId) return next;
  const kept = state.messages.filter((m) => m.id !== pending.id);
  const shown = new Set(kept.map((m) => m.id));
  const added = [result.user, result.assistant].filter((m) => !shown.has(m.id));
  return { ...next, messages: [...kept, ...added] };
}

/**
 * The pending question stays as sent and the failure notice follows it, with
 * the question to send again. When the asked matter is no longer on screen
 * the failure becomes a notice over the page instead, naming the matter.
 */
export function askFailed(state: PageState, pending: Message, sentence: string, now: Date = new Date()): PageState {
  const next = { ...state, askingMatterId: null };
  if (state.selectedMatterId !== pending.matterId) {
    const name = state.matters.find((m) => m.id === pending.matterId)?.name;
    const title = name ? `Your question in “${name}” was not answered` : 'Your question was not answered';
    return noticeAdded(next, { tone: 'error', title, detail: sentence });
  }
  const notice: ShownMessage = {
    ...failureNotice(pending.matterId, sentence, now),
    retry: { pendingId: pending.id, question: pending.content },
  };
  return { ...next, messages: [...state.messages, notice] };
}

/** A retried question leaves with its failure notice; it is sent again as a new pending question. */
export function askRetried(state: PageState, noticeId: string): PageState {
  const notice = state.messages.find((m) => m.id === noticeId);
  if (!notice?.retry) return state;
  const { pendingId } = notice.retry;
  return { ...state, messages: state.messages.filter((m) => m.id !== noticeId && m.id !== pendingId) };
}

/** Switching cloud on without cloud assist set up opens the settings instead. */
export function cloudToggled(state: PageState, wanted: boolean): PageState {
  if (wanted && !cloudAvailable(state.settings)) return { ...state, useCloud: false, settingsOpen: true };
  return { ...state, useCloud: wanted };
}

// ---------- Notices and the engine ----------

export function noticeAdded(state: PageState, notice: Omit<Notice, 'id'>): PageState {
  const notices = [...state.notices, { ...notice, id: state.nextNoticeId }].slice(-MAX_NOTICES);
  return { ...state, notices, nextNoticeId: state.nextNoticeId + 1 };
}

export function noticeDismissed(state: PageState, id: number): PageState {
  return { ...state, notices: state.notices.filter((n) => n.id !== id) };
}

export function engineChecked(state: PageState, health: TestResult): PageState {
  return { ...state, engineHealth: health };
}
