// Records exchanged with the core, with the JSON keys the core sends.

export interface Matter {
  id: string;
  name: string;
  createdAt: string;
  documentCount: number;
}

export interface Document {
  id: string;
  matterId: string;
  name: string;
  path: string | null;
  addedAt: string;
  chunkCount: number;
  /** Its passages were indexed with another embedding model than the one in use. */
  needsReindex?: boolean;
}

export interface Citation {
  docId: string;
  docName: string;
  locator: string;
  snippet: string;
}

export type Role = 'user' | 'assistant';

export interface Message {
  id: string;
  matterId: string;
  role: Role;
  content: string;
  citations: Citation[];
  createdAt: string;
}

export interface AuditEntry {
  id: string;
  matterId: string | null;
  action: string;
  destination: string;
  model: string | null;
  detail: string;
  createdAt: string;
}

export interface AppSettings {
  ollamaUrl: string;
  genModel: string;
  embedModel: string;
  cloudEnabled: boolean;
  cloudProvider: string;
  claudeModel: string;
  openaiModel: string;
  googleModel: string;
  hasClaudeKey: boolean;
  claudeKeyHint: string;
  hasOpenaiKey: boolean;
  openaiKeyHint: string;
  hasGoogleKey: boolean;
  googleKeyHint: string;
  hasLogo: boolean;
  logoFilename: string | null;
  logoResetAt: string | null;
}

/** What save settings sends. A key left out keeps the stored key; "" removes it. */
export interface SaveSettingsInput {
  ollamaUrl: string;
  genModel: string;
  embedModel: string;
  cloudEnabled: boolean;
  cloudProvider: string;
  claudeModel: string;
  openaiModel: string;
  googleModel: string;
  claudeApiKey?: string;
  openaiApiKey?: string;
  googleApiKey?: string;
}

export interface AskResult {
  user: Message;
  assistant: Message;
}

export interface ChunkPreview {
  ordinal: number;
  text: string;
}

export interface DocumentView {
  mode: 'full' | 'chunks';
  fullText: string | null;
  chunks: ChunkPreview[] | null;
  /** In UTF-16 code units of fullText, the unit JavaScript strings index by. */
  matchOffset: number | null;
  matchLen: number | null;
  note: string | null;
}

export interface TestResult {
  ok: boolean;
  detail: string;
}

export type EngineStatus = 'alreadyRunning' | 'started' | 'needsDownload';

export type DownloadStage = 'downloading' | 'verifying' | 'extracting' | 'starting';

export interface DownloadProgress {
  stage: DownloadStage;
  downloaded: number;
  total: number;
}

/** What export_backup and restore_backup answer. */
export interface BackupResult {
  matterCount: number;
}

/**
 * The "backup-progress" event: bytes of the file being written ("writing",
 * "restoring") out of the total, or a step without a measure ("checking", 0 of 0).
 */
export interface BackupProgress {
  stage: 'writing' | 'checking' | 'restoring';
  done: number;
  total: number;
}

export interface PullProgress {
  model: string;
  status: string;
  completed: number;
  total: number;
}
