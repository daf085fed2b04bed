import type { BrevantoBridge } from '../bridge';
import type {
  AppSettings,
  AskResult,
  AuditEntry,
  BackupProgress,
  BackupResult,
  Document,
  DocumentView,
  DownloadProgress,
  EngineStatus,
  Matter,
  Message,
  PullProgress,
  TestResult,
} from '../types';
import {
  BACKUP_FILTERS,
  BACKUP_PROGRESS_EVENT,
  backupFileName,
  CommandError,
  DOCUMENT_FILTERS,
  ENGINE_PROGRESS_EVENT,
  IMAGE_FILTERS,
  MODEL_PULL_PROGRESS_EVENT,
  PDF_FILTERS,
  errorSentence,
  exportStem,
  type Facade,
} from './facade';

/** An open dialog's answer as a list: nothing gives [], one path a list of one. */
export function pickedPaths(picked: string | string[] | null | undefined): string[] {
  if (picked == null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

/** The facade inside the shell: optional dialog, one command, its JSON result. */
export function bridgeFacade(bridge: BrevantoBridge): Facade {
  // The bridge, its dialogs and its opener reject with a sentence; re-raise it as a CommandError.
  const viaShell = async <T>(show: () => Promise<T>): Promise<T> => {
    try {
      return await show();
    } catch (failure) {
      throw new CommandError(errorSentence(failure));
    }
  };
  const call = <T>(name: string, args: Record<string, unknown> = {}): Promise<T> =>
    viaShell(() => bridge.invoke(name, args) as Promise<T>);

  return {
    preview: false,
    listMatters: () => call<Matter[]>('list_matters'),
    createMatter: (name) => call<Matter>('create_matter', { name }),
    listDocuments: (matterId) => call<Document[]>('list_documents', { matterId }),
    async addDocuments(matterId) {
      const paths = pickedPaths(
        await viaShell(() => bridge.dialog.open({ multiple: true, filters: DOCUMENT_FILTERS })),
      );
      if (paths.length === 0) return [];
      return call<Document[]>('import_documents', { matterId, paths });
    },
    reindexDocument: (documentId) => call<Document>('reindex_document', { documentId }),
    async deleteDocument(documentId) {
      await call<null>('delete_document', { documentId });
    },
    async deleteMatter(matterId) {
      await call<null>('delete_matter', { matterId });
    },
    listMessages: (matterId) => call<Message[]>('list_messages', { matterId }),
    ask: (matterId, question, useCloud) =>
      call<AskResult>('ask', { matterId, question, useCloud }),
    async exportPdf(matterId, matterName) {
      const destPath = await viaShell(() =>
        bridge.dialog.save({ defaultPath: `${exportStem(matterName)}.pdf`, filters: PDF_FILTERS }),
      );
      if (destPath == null || destPath === '') return null;
      await call<null>('export_matter_pdf', { matterId, destPath });
      return destPath;
    },
    showInFolder: (path) => viaShell(() => bridge.opener.revealItem(path)),
    documentView: (documentId, snippet) =>
      call<DocumentView>('get_document_view', { documentId, snippet: snippet ?? null }),
    getSettings: () => call<AppSettings>('get_settings'),
    saveSettings: (input) => call<AppSettings>('save_settings', { input }),
    async pickLogo() {
      const [path] = pickedPaths(
        await viaShell(() => bridge.dialog.open({ multiple: false, filters: IMAGE_FILTERS })),
      );
      if (path === undefined || path === '') return null;
      return call<AppSettings>('set_logo', { path });
    },
    resetLogo: () => call<AppSettings>('reset_logo'),
    testEngine: () => call<TestResult>('test_ollama'),
    testCloudKey: (provider, apiKey) =>
      call<TestResult>('test_cloud', { provider, apiKey: apiKey ? apiKey : null }),
    auditLog: (limit = null) => call<AuditEntry[]>('list_audit_log', { limit }),
    engineStatus: () => call<EngineStatus>('get_engine_status'),
    async runEngineSetup() {
      await call<null>('run_engine_setup');
    },
    async pullModels() {
      await call<null>('pull_required_models');
    },
    onEngineProgress: (listener) =>
      bridge.listen(ENGINE_PROGRESS_EVENT, (payload) => listener(payload as DownloadProgress)),
    onModelPullProgress: (listener) =>
      bridge.listen(MODEL_PULL_PROGRESS_EVENT, (payload) => listener(payload as PullProgress)),
    async pickBackupDestination() {
      const destPath = await viaShell(() =>
        bridge.dialog.save({ defaultPath: backupFileName(new Date()), filters: BACKUP_FILTERS }),
      );
      return destPath == null || destPath === '' ? null : destPath;
    },
    exportBackup: (destPath, passphrase) => call<BackupResult>('export_backup', { destPath, passphrase }),
    async pickBackupFile() {
      const [path] = pickedPaths(await viaShell(() => bridge.dialog.open({ multiple: false, filters: BACKUP_FILTERS })));
      return path === undefined || path === '' ? null : path;
    },
    restoreBackup: (path, passphrase) => call<BackupResult>('restore_backup', { path, passphrase }),
    onBackupProgress: (listener) =>
      bridge.listen(BACKUP_PROGRESS_EVENT, (payload) => listener(payload as BackupProgress)),
  };
}
