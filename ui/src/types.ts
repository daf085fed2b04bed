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
  /** The PDF pages the passage covers, [first, last] from 1; null (or absent in older answers) without pages. */
  pages?: [number, number] | null;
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
  /** The text as the document sets it out (paragraphs and line breaks kept); absent from older cores. */
  text?: string | null;
  /** The whole cited passage within `text`, white space aside, in UTF-16 code units. */
  passageOffset?: number | null;
  passageLen?: number | null;
}

/** One page of a PDF drawn by the core, with the cited passage's boxes in image pixels. */
export interface DocumentPage {
  pageCount: number;
  width: number;
  height: number;
  /** The PNG image, base64. */
  png: string;
  highlights: [number, number, number, number][];
  page: number;
  /** The page's size in points (1/72 inch), as shown. */
  pointWidth: number;
  pointHeight: number;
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

export interface PullProgress {
  model: string;
  status: string;
  completed: number;
  total: number;
}
