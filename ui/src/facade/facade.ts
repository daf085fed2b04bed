import { DIALOGS } from '../contract.gen';
import type {
  AppSettings,
  AskResult,
  AuditEntry,
  BackupProgress,
  BackupResult,
  Document,
  DocumentPage,
  DocumentView,
  DownloadProgress,
  EngineStatus,
  EventName,
  ImportProgress,
  Matter,
  Message,
  OcrLanguage,
  PullProgress,
  SaveSettingsInput,
  TestResult,
} from '../types';

/**
 * Every call the page makes to the core, every file dialog and every event
 * subscription. Failures reject with a CommandError carrying the core's
 * sentence unchanged; a cancelled dialog is not a failure.
 */
export interface Facade {
  /** True for the in-memory preview store (an ordinary browser), false inside the shell. */
  readonly preview: boolean;
  listMatters(): Promise<Matter[]>;
  createMatter(name: string): Promise<Matter>;
  listDocuments(matterId: string): Promise<Document[]>;
  /**
   * Opens the document dialog, then imports; [] when cancelled (nothing is
   * sent). Settles when the whole batch has ended; meanwhile each document's
   * progress arrives through onImportProgress.
   */
  addDocuments(matterId: string): Promise<Document[]>;
  /** Stops a document's import; the core removes the document. False when it was no longer being imported. */
  cancelImport(documentId: string): Promise<boolean>;
  onImportProgress(listener: (payload: ImportProgress) => void): () => void;
  reindexDocument(documentId: string): Promise<Document>;
  deleteDocument(documentId: string): Promise<void>;
  deleteMatter(matterId: string): Promise<void>;
  listMessages(matterId: string): Promise<Message[]>;
  ask(matterId: string, question: string, useCloud: boolean): Promise<AskResult>;
  /** Opens the save dialog, then exports; the path written, or null when cancelled. */
  exportPdf(matterId: string, matterName: string): Promise<string | null>;
  /** Shows a file in the system's file manager (the shell's opener). */
  showInFolder(path: string): Promise<void>;
  /** With the cited chunk's ordinal, the view also locates the whole passage in the document's text. */
  documentView(documentId: string, snippet?: string | null, ordinal?: number | null): Promise<DocumentView>;
  /** Page `page` (from 1) of a PDF drawn at `scale` (1 = 72 dpi), with the cited chunk's words highlighted. */
  documentPage(documentId: string, page: number, scale: number, ordinal: number | null, snippet: string | null): Promise<DocumentPage>;
  getSettings(): Promise<AppSettings>;
  saveSettings(input: SaveSettingsInput): Promise<AppSettings>;
  /** The languages scanned pages can be read in: those installed on this machine. */
  ocrLanguages(): Promise<OcrLanguage[]>;
  /** Opens the image dialog, then sets the logo; null when cancelled. */
  pickLogo(): Promise<AppSettings | null>;
  resetLogo(): Promise<AppSettings>;
  testEngine(): Promise<TestResult>;
  /** A blank key tests the saved one (sent as null). */
  testCloudKey(provider: string, apiKey: string | null): Promise<TestResult>;
  /** The page always leaves limit out (null), which means the core's default. */
  auditLog(limit?: number | null): Promise<AuditEntry[]>;
  engineStatus(): Promise<EngineStatus>;
  runEngineSetup(): Promise<void>;
  pullModels(): Promise<void>;
  onEngineProgress(listener: (payload: DownloadProgress) => void): () => void;
  onModelPullProgress(listener: (payload: PullProgress) => void): () => void;
  /** Opens the save dialog for a backup file; the path chosen, or null when cancelled. */
  pickBackupDestination(): Promise<string | null>;
  exportBackup(destPath: string, passphrase: string): Promise<BackupResult>;
  /** Opens the open dialog for a backup file; the path chosen, or null when cancelled. */
  pickBackupFile(): Promise<string | null>;
  /** Replaces this device's database with the backup's; the page reloads its lists afterwards. */
  restoreBackup(path: string, passphrase: string): Promise<BackupResult>;
  onBackupProgress(listener: (payload: BackupProgress) => void): () => void;
}

/** A failed operation; the message is the sentence the user sees. */
export class CommandError extends Error {
  constructor(sentence: string) {
    super(sentence);
    this.name = 'CommandError';
  }
}

/** The sentence to show for any failure value (the bridge rejects with plain strings). */
export function errorSentence(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/**
 * File name stem proposed for a matter's report: every run of characters other
 * than ASCII letters, digits, "_" and "-" becomes one "_"; an empty name gives
 * "matter".
 */
export function exportStem(matterName: string): string {
  const stem = matterName.replace(/[^A-Za-z0-9_-]+/g, '_');
  return stem === '' ? 'matter' : stem;
}

// The dialogs offer only the file types the core reads.
export const DOCUMENT_FILTERS = [DIALOGS.documents];
export const IMAGE_FILTERS = [DIALOGS.image];
export const PDF_FILTERS = [DIALOGS.pdf];
export const BACKUP_FILTERS = [DIALOGS.backup];

/** The file name proposed for a backup made on `date` (local): Brevanto-backup-YYYY-MM-DD.brevanto-backup. */
export function backupFileName(date: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `Brevanto-backup-${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}.brevanto-backup`;
}

export const BACKUP_PROGRESS_EVENT = 'backup-progress' satisfies EventName;
export const ENGINE_PROGRESS_EVENT = 'engine-setup-progress' satisfies EventName;
export const MODEL_PULL_PROGRESS_EVENT = 'model-pull-progress' satisfies EventName;
export const IMPORT_PROGRESS_EVENT = 'import-progress' satisfies EventName;
