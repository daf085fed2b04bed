import { useCallback, useEffect, useRef, useState } from 'react';
import { AuditLogDialog } from './components/AuditLogDialog';
import { ConversationPanel } from './components/ConversationPanel';
import { DocumentViewer } from './components/DocumentViewer';
import { Notices } from './components/Notices';
import { SettingsDialog } from './components/SettingsDialog';
import { SetupScreen } from './components/SetupScreen';
import { Sidebar } from './components/Sidebar';
import { StartupSpinner } from './components/Spinner';
import { StartupError } from './components/StartupError';
import { errorSentence } from './facade';
import { importEnded } from './importProgress';
import { useEngineHealth } from './engineHealth';
import { useFacade } from './facadeContext';
import {
  askAnswered,
  askFailed,
  askRetried,
  askStarted,
  cloudToggled,
  documentDeleted,
  documentReindexed,
  documentsAdded,
  documentsRefreshed,
  engineChecked,
  enforceCloudRule,
  importBatchEnded,
  importCancelled,
  importProgressed,
  initialPageState,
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
  type NoticeAction,
  type PageState,
} from './pageState';
import type { AppSettings, Citation, Document, Matter } from './types';

/** The page's top-level component: it owns the page state and chooses the face. */
export function App() {
  const facade = useFacade();
  const [state, setState] = useState<PageState>(initialPageState);
  const [startupError, setStartupError] = useState<string | null>(null);

  // Every change goes through here so the cloud switch drops whenever cloud
  // assist stops being available.
  const update = useCallback(
    (change: (current: PageState) => PageState) => setState((current) => enforceCloudRule(change(current))),
    [],
  );
  const failed = useCallback(
    (title: string, failure: unknown) =>
      update((s) => noticeAdded(s, { tone: 'error', title, detail: errorSentence(failure) })),
    [update],
  );

  const start = useCallback(() => {
    setStartupError(null);
    Promise.all([facade.listMatters(), facade.getSettings(), facade.engineStatus()]).then(
      ([matters, settings, status]) => update((s) => started(s, matters, settings, status)),
      (failure: unknown) => setStartupError(errorSentence(failure)),
    );
  }, [facade, update]);

  useEffect(start, [start]);

  const mainShown = state.engineStatus !== 'checking' && state.engineStatus !== 'needsDownload';
  const checkEngine = useEngineHealth(facade, mainShown, (health) => update((s) => engineChecked(s, health)));

  // A selection loads its documents and messages together; answers for an
  // earlier selection are dropped. The selection itself has already cleared
  // the previous matter's lists, so the page shows a loading state meanwhile.
  const loadSerial = useRef(0);
  const [reloadCount, setReloadCount] = useState(0);
  const selectedMatterId = state.selectedMatterId;
  useEffect(() => {
    const serial = ++loadSerial.current;
    if (selectedMatterId === null) return;
    Promise.all([facade.listDocuments(selectedMatterId), facade.listMessages(selectedMatterId)]).then(
      ([documents, messages]) => {
        if (serial === loadSerial.current) update((s) => selectionLoaded(s, selectedMatterId, documents, messages));
      },
      (failure: unknown) => {
        if (serial === loadSerial.current) update((s) => selectionFailed(s, selectedMatterId, errorSentence(failure)));
      },
    );
  }, [facade, update, selectedMatterId, reloadCount]);
  const reloadSelection = useCallback(() => {
    update(selectionReloading);
    setReloadCount((n) => n + 1);
  }, [update]);

  // When an import ends its document has its final state (or is gone): the
  // shown matter's list is read again. Only the latest read is applied.
  const refreshSerial = useRef(0);
  const refreshDocuments = useCallback(
    (matterId: string) => {
      const serial = ++refreshSerial.current;
      facade.listDocuments(matterId).then(
        (documents) => {
          if (serial === refreshSerial.current) update((s) => documentsRefreshed(s, matterId, documents));
        },
        () => {}, // the rows stay as they were; the next load shows the truth
      );
    },
    [facade, update],
  );
  const selectedRef = useRef(selectedMatterId);
  selectedRef.current = selectedMatterId;
  const runningImports = useRef(state.imports);
  runningImports.current = state.imports;
  useEffect(
    () =>
      facade.onImportProgress((event) => {
        update((s) => importProgressed(s, event));
        if (importEnded(event.stage) && event.matterId === selectedRef.current) refreshDocuments(event.matterId);
      }),
    [facade, update, refreshDocuments],
  );
  const cancelImport = useCallback(
    (doc: Document): Promise<void> =>
      facade.cancelImport(doc.id).then(
        (cancelled) => {
          if (cancelled) update((s) => importCancelled(s, doc.id, doc.name));
          else refreshDocuments(doc.matterId);
        },
        (failure: unknown) => failed(`Could not cancel the import of “${doc.name}”`, failure),
      ),
    [facade, update, failed, refreshDocuments],
  );

  const backupRestored = useCallback(() => {
    Promise.all([facade.listMatters(), facade.getSettings()]).then(
      ([matters, settings]) => {
        update((s) => restoredFromBackup(s, matters, settings));
        setReloadCount((n) => n + 1);
      },
      (failure: unknown) => failed('Could not reload after the restore', failure),
    );
  }, [facade, update, failed]);

  const selectMatter = useCallback((matterId: string) => update((s) => selected(s, matterId)), [update]);
  const createMatter = useCallback(
    (name: string): Promise<Matter> =>
      facade.createMatter(name).then(
        (matter) => {
          update((s) => matterCreated(s, matter));
          return matter;
        },
        (failure: unknown) => {
          failed('Could not create the matter', failure);
          throw failure;
        },
      ),
    [facade, update, failed],
  );
  const deleteMatter = useCallback(
    (matter: Matter): Promise<void> =>
      facade.deleteMatter(matter.id).then(
        () => update((s) => matterDeleted(s, matter.id)),
        (failure: unknown) => {
          failed(`Could not delete “${matter.name}”`, failure);
          throw failure;
        },
      ),
    [facade, update, failed],
  );
  const addDocuments = useCallback(
    (matterId: string) => {
      update((s) => ({ ...s, addingDocuments: true }));
      facade
        .addDocuments(matterId)
        .then(
          (added) => {
            update((s) => documentsAdded(s, matterId, added));
            if (added.length > 0) checkEngine();
          },
          (failure: unknown) => failed('Could not add the documents', failure),
        )
        .finally(() => {
          // A row still shown as importing has ended unseen: the list tells how.
          const unfinished = runningImports.current.length > 0;
          update((s) => importBatchEnded({ ...s, addingDocuments: false }));
          if (unfinished) refreshDocuments(matterId);
        });
    },
    [facade, update, failed, checkEngine, refreshDocuments],
  );
  const deleteDocument = useCallback(
    (doc: Document): Promise<void> =>
      facade.deleteDocument(doc.id).then(
        () => update((s) => documentDeleted(s, doc.id, doc.matterId)),
        (failure: unknown) => {
          failed(`Could not remove “${doc.name}”`, failure);
          throw failure;
        },
      ),
    [facade, update, failed],
  );
  const reindexDocument = useCallback(
    async (documentId: string) => {
      try {
        const doc = await facade.reindexDocument(documentId);
        update((s) => documentReindexed(s, doc));
      } catch (failure) {
        checkEngine();
        throw failure;
      }
    },
    [facade, update, checkEngine],
  );
  const openSettings = useCallback(() => update((s) => ({ ...s, settingsOpen: true })), [update]);
  const closeSettings = useCallback(() => update((s) => ({ ...s, settingsOpen: false })), [update]);
  const settingsChanged = useCallback(
    (settings: AppSettings) => {
      update((s) => ({ ...s, settings }));
      checkEngine();
    },
    [update, checkEngine],
  );
  const settingsUnavailable = useCallback(
    (sentence: string) =>
      update((s) =>
        noticeAdded({ ...s, settingsOpen: false }, { tone: 'error', title: 'Could not open the settings', detail: sentence }),
      ),
    [update],
  );
  const openAuditLog = useCallback(() => update((s) => ({ ...s, auditLogOpen: true })), [update]);
  const closeAuditLog = useCallback(() => update((s) => ({ ...s, auditLogOpen: false })), [update]);

  // The question goes to the matter selected now, with the switch as it is now.
  const useCloud = state.useCloud;
  const ask = useCallback(
    (question: string) => {
      if (selectedMatterId === null) return;
      const pending = pendingQuestion(selectedMatterId, question);
      update((s) => askStarted(s, pending));
      facade
        .ask(selectedMatterId, question, useCloud)
        .then(
          (result) => update((s) => askAnswered(s, pending, result)),
          (failure: unknown) => update((s) => askFailed(s, pending, errorSentence(failure))),
        )
        .finally(checkEngine);
    },
    [facade, update, selectedMatterId, useCloud, checkEngine],
  );
  const retryQuestion = useCallback(
    (noticeId: string) => {
      const question = state.messages.find((m) => m.id === noticeId)?.retry?.question;
      if (question === undefined || state.askingMatterId !== null) return;
      update((s) => askRetried(s, noticeId));
      ask(question);
    },
    [state.messages, state.askingMatterId, update, ask],
  );
  const toggleCloud = useCallback((wanted: boolean) => update((s) => cloudToggled(s, wanted)), [update]);
  const openCitation = useCallback(
    (citation: Citation) => update((s) => ({ ...s, viewerCitation: citation })),
    [update],
  );
  const closeViewer = useCallback(() => update((s) => ({ ...s, viewerCitation: null })), [update]);
  const setupDone = useCallback(() => update((s) => ({ ...s, engineStatus: 'started' })), [update]);
  const setupSkipped = useCallback(
    () => update((s) => ({ ...s, engineStatus: 'started', settingsOpen: true })),
    [update],
  );
  const dismissNotice = useCallback((id: number) => update((s) => noticeDismissed(s, id)), [update]);
  const noticeAction = useCallback(
    (action: NoticeAction) => {
      facade.showInFolder(action.path).catch((failure: unknown) => failed('Could not show the file', failure));
    },
    [facade, failed],
  );

  if (state.engineStatus === 'checking') {
    return startupError !== null ? (
      <StartupError sentence={startupError} onRetry={start} />
    ) : (
      <StartupSpinner />
    );
  }
  if (state.engineStatus === 'needsDownload') {
    return <SetupScreen onComplete={setupDone} onSkip={setupSkipped} />;
  }
  const selectedMatter = state.matters.find((m) => m.id === state.selectedMatterId) ?? null;
  const exportConversation = async () => {
    if (!selectedMatter) return;
    try {
      const path = await facade.exportPdf(selectedMatter.id, selectedMatter.name);
      if (path === null) return;
      update((s) =>
        noticeAdded(s, {
          tone: 'success',
          title: 'PDF exported',
          detail: path,
          action: { kind: 'showInFolder', path },
        }),
      );
    } catch (failure) {
      failed('Could not export the PDF', failure);
    }
  };
  return (
    <div className="layout">
      <Sidebar
        matters={state.matters}
        selectedMatterId={state.selectedMatterId}
        documents={state.documents}
        loadingDocuments={state.loadingSelection}
        addingDocuments={state.addingDocuments}
        imports={state.imports}
        onCancelImport={cancelImport}
        onSelectMatter={selectMatter}
        onCreateMatter={createMatter}
        onDeleteMatter={deleteMatter}
        onAddDocuments={addDocuments}
        onDeleteDocument={deleteDocument}
        onReindexDocument={reindexDocument}
        onOpenSettings={openSettings}
        onOpenAuditLog={openAuditLog}
      />
      <ConversationPanel
        matter={selectedMatter}
        messages={state.messages}
        loading={state.loadingSelection}
        loadError={state.selectionError}
        onReload={reloadSelection}
        askingMatterId={state.askingMatterId}
        useCloud={state.useCloud}
        engineHealth={state.engineHealth}
        addingDocuments={state.addingDocuments}
        onAsk={ask}
        onRetry={retryQuestion}
        onToggleCloud={toggleCloud}
        onExport={exportConversation}
        onOpenCitation={openCitation}
        onAddDocuments={addDocuments}
      />
      <SettingsDialog
        open={state.settingsOpen}
        onClose={closeSettings}
        onSettingsChanged={settingsChanged}
        onUnavailable={settingsUnavailable}
        onRestored={backupRestored}
      />
      <AuditLogDialog open={state.auditLogOpen} onClose={closeAuditLog} matters={state.matters} />
      {state.viewerCitation && <DocumentViewer citation={state.viewerCitation} onClose={closeViewer} />}
      <Notices notices={state.notices} onDismiss={dismissNotice} onAction={noticeAction} />
    </div>
  );
}
