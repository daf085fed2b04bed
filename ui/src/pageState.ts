import { cloudAvailable } from './model';
import type { AppSettings, AskResult, Citation, Document, EngineStatus, Matter, Message } from './types';

/** The page's top-level state; lost when the page reloads. */
export interface PageState {
  /** Newest first, as the core lists them. */
  matters: Matter[];
  selectedMatterId: string | null;
  /** Of the selected matter, oldest first. */
  documents: Document[];
  /** Conversation of the selected matter, oldest first. */
  messages: Message[];
  asking: boolean;
  addingDocuments: boolean;
  /** The conversation's cloud-assist switch; never stored. */
  useCloud: boolean;
  settings: AppSettings | null;
  /** "checking" until the start-up calls have answered. */
  engineStatus: 'checking' | EngineStatus;
  settingsOpen: boolean;
  auditLogOpen: boolean;
  /** The citation whose source the document viewer shows. */
  viewerCitation: Citation | null;
}

export const initialPageState: PageState = {
  matters: [],
  selectedMatterId: null,
  documents: [],
  messages: [],
  asking: false,
  addingDocuments: false,
  useCloud: false,
  settings: null,
  engineStatus: 'checking',
  settingsOpen: false,
  auditLogOpen: false,
  viewerCitation: null,
};

// Each transition below is pure: the page applies it to the state current at
// the moment a command answers.

/** The cloud switch cannot stay on while cloud assist is unavailable. */
export function enforceCloudRule(state: PageState): PageState {
  return state.useCloud && !cloudAvailable(state.settings) ? { ...state, useCloud: false } : state;
}

export function started(
  state: PageState,
  matters: Matter[],
  settings: AppSettings,
  engineStatus: EngineStatus,
): PageState {
  const selectedMatterId = state.selectedMatterId ?? matters[0]?.id ?? null;
  return { ...state, matters, settings, engineStatus, selectedMatterId };
}

/** Applies a selection's loads only while that matter is still the selected one. */
export function selectionLoaded(
  state: PageState,
  matterId: string,
  documents: Document[],
  messages: Message[],
): PageState {
  return state.selectedMatterId === matterId ? { ...state, documents, messages } : state;
}

export function matterCreated(state: PageState, matter: Matter): PageState {
  return { ...state, matters: [matter, ...state.matters], selectedMatterId: matter.id };
}

export function matterDeleted(state: PageState, matterId: string): PageState {
  const matters = state.matters.filter((m) => m.id !== matterId);
  const selectedMatterId =
    state.selectedMatterId === matterId ? (matters[0]?.id ?? null) : state.selectedMatterId;
  return { ...state, matters, selectedMatterId };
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
  return { ...state, asking: true, messages: shown ? [...state.messages, pending] : state.messages };
}

/**
 * The stored question and answer replace the pending question, but only in
 * the asked matter's conversation. A reload in the meantime may already show
 * the stored question, so nothing is added twice.
 */
export function askAnswered(state: PageState, pending: Message, result: AskResult): PageState {
  const next = { ...state, asking: false };
  if (state.selectedMatterId !== pending.matterId) return next;
  const kept = state.messages.filter((m) => m.id !== pending.id);
  const shown = new Set(kept.map((m) => m.id));
  const added = [result.user, result.assistant].filter((m) => !shown.has(m.id));
  return { ...next, messages: [...kept, ...added] };
}

/** The pending question stays as sent and the notice follows it, in the asked matter only. */
export function askFailed(state: PageState, notice: Message): PageState {
  const next = { ...state, asking: false };
  if (state.selectedMatterId !== notice.matterId) return next;
  return { ...next, messages: [...state.messages, notice] };
}

/** Switching cloud on without cloud assist set up opens the settings instead. */
export function cloudToggled(state: PageState, wanted: boolean): PageState {
  if (wanted && !cloudAvailable(state.settings)) return { ...state, useCloud: false, settingsOpen: true };
  return { ...state, useCloud: wanted };
}
