import type { BrevantoBridge } from '../bridge';
import type { ArgsOf, CommandName, Events, ResultOf } from '../types';
import {
  BACKUP_FILTERS,
  BACKUP_PROGRESS_EVENT,
  backupFileName,
  CommandError,
  DOCUMENT_FILTERS,
  ENGINE_PROGRESS_EVENT,
  IMAGE_FILTERS,
  IMPORT_PROGRESS_EVENT,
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
  // Typed by the contract: a command or key the core does not know fails the type check.
  const call = <N extends CommandName>(
    name: N,
    ...[args]: Record<string, never> extends ArgsOf<N> ? [ArgsOf<N>?] : [ArgsOf<N>]
  ): Promise<ResultOf<N>> => viaShell(() => bridge.invoke(name, args ?? {}) as Promise<ResultOf<N>>);

  return {
    preview: false,
    listMatters: () => call('list_matters'),
    createMatter: (name) => call('create_matter', { name }),
    listDocuments: (matterId) => call('list_documents', { matterId }),
    async addDocuments(matterId) {
      const paths = pickedPaths(
        await viaShell(() => bridge.dialog.open({ multiple: true, filters: DOCUMENT_FILTERS })),
      );
      if (paths.length === 0) return [];
      return call('import_documents', { matterId, paths });
    },
    cancelImport: (documentId) => call('cancel_import', { documentId }),
    onImportProgress: (listener) =>
      bridge.listen(IMPORT_PROGRESS_EVENT, (payload) => listener(payload as Events[typeof IMPORT_PROGRESS_EVENT])),
    reindexDocument: (documentId) => call('reindex_document', { documentId }),
    async deleteDocument(documentId) {
      await call('delete_document', { documentId });
    },
    async deleteMatter(matterId) {
      await call('delete_matter', { matterId });
    },
    listMessages: (matterId) => call('list_messages', { matterId }),
    ask: (matterId, question, useCloud) =>
      call('ask', { matterId, question, useCloud }),
    async exportPdf(matterId, matterName) {
      const destPath = await viaShell(() =>
        bridge.dialog.save({ defaultPath: `${exportStem(matterName)}.pdf`, filters: PDF_FILTERS }),
      );
      if (destPath == null || destPath === '') return null;
      await call('export_matter_pdf', { matterId, destPath });
      return destPath;
    },
    showInFolder: (path) => viaShell(() => bridge.opener.revealItem(path)),
    documentView: (documentId, snippet, ordinal) =>
      call('get_document_view', { documentId, snippet: snippet ?? null, ordinal: ordinal ?? null }),
    documentPage: (documentId, page, scale, ordinal, snippet) =>
      call('get_document_page', { documentId, page, scale, ordinal, snippet }),
    getSettings: () => call('get_settings'),
    saveSettings: (input) => call('save_settings', { input }),
    ocrLanguages: () => call('list_ocr_languages'),
    async pickLogo() {
      const [path] = pickedPaths(
        await viaShell(() => bridge.dialog.open({ multiple: false, filters: IMAGE_FILTERS })),
      );
      if (path === undefined || path === '') return null;
      return call('set_logo', { path });
    },
    resetLogo: () => call('reset_logo'),
    testEngine: () => call('test_ollama'),
    testCloudKey: (provider, apiKey) =>
      call('test_cloud', { provider, apiKey: apiKey ? apiKey : null }),
    auditLog: (limit = null) => call('list_audit_log', { limit }),
    engineStatus: () => call('get_engine_status'),
    async runEngineSetup() {
      await call('run_engine_setup');
    },
    async pullModels() {
      await call('pull_required_models');
    },
    onEngineProgress: (listener) =>
      bridge.listen(ENGINE_PROGRESS_EVENT, (payload) => listener(payload as Events[typeof ENGINE_PROGRESS_EVENT])),
    onModelPullProgress: (listener) =>
      bridge.listen(MODEL_PULL_PROGRESS_EVENT, (payload) => listener(payload as Events[typeof MODEL_PULL_PROGRESS_EVENT])),
    async pickBackupDestination() {
      const destPath = await viaShell(() =>
        bridge.dialog.save({ defaultPath: backupFileName(new Date()), filters: BACKUP_FILTERS }),
      );
      return destPath == null || destPath === '' ? null : destPath;
    },
    exportBackup: (destPath, passphrase) => call('export_backup', { destPath, passphrase }),
    async pickBackupFile() {
      const [path] = pickedPaths(await viaShell(() => bridge.dialog.open({ multiple: false, filters: BACKUP_FILTERS })));
      return path === undefined || path === '' ? null : path;
    },
    restoreBackup: (path, passphrase) => call('restore_backup', { path, passphrase }),
    onBackupProgress: (listener) =>
      bridge.listen(BACKUP_PROGRESS_EVENT, (payload) => listener(payload as Events[typeof BACKUP_PROGRESS_EVENT])),
  };
}
