import { useCallback, useEffect, useRef, useState } from 'react';
import { AuditLogDialog } from './components/AuditLogDialog';
import { ConversationPanel } from './components/ConversationPanel';
import { DocumentViewer } from './components/DocumentViewer';
import { SettingsDialog } from './components/SettingsDialog';
import { SetupScreen } from './components/SetupScreen';
import { Sidebar } from './components/Sidebar';
import { StartupSpinner } from './components/Spinner';
import { StartupError } from './components/StartupError';
import { errorSentence } from './facade';
import { useFacade } from './facadeContext';
import {
  askAnswered,
  askFailed,
  askStarted,
  cloudToggled,
  documentDeleted,
  documentReindexed,
  documentsAdded,
  enforceCloudRule,
  failureNotice,
  initialPageState,
  matterCreated,
  matterDeleted,
  pendingQuestion,
  selectionLoaded,
  started,
  type PageState,
} from './pageState';
import type { AppSettings, Citation, Document } from './types';

const ignore = () => {};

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

  const start = useCallback(() => {
    setStartupError(null);
    Promise.all([facade.listMatters(), facade.getSettings(), facade.engineStatus()]).then(
      ([matters, settings, status]) => update((s) => started(s, matters, settings, status)),
      (failure: unknown) => setStartupError(errorSentence(failure)),
    );
  }, [facade, update]);

  useEffect(start, [start]);

  // A selection loads its documents and messages together; answers for an
  // earlier selection are dropped, and the previous lists stay until then.
  const loadSerial = useRef(0);
  const selectedMatterId = state.selectedMatterId;
  useEffect(() => {
    const serial = ++loadSerial.current;
    if (selectedMatterId === null) {
      update((s) => ({ ...s, documents: [], messages: [] }));
      return;
    }
    Promise.all([facade.listDocuments(selectedMatterId), facade.listMessages(selectedMatterId)]).then(
      ([documents, messages]) => {
        if (serial === loadSerial.current) update((s) => selectionLoaded(s, selectedMatterId, documents, messages));
      },
      ignore,
    );
  }, [facade, update, selectedMatterId]);

  const selectMatter = useCallback(
    (matterId: string) => update((s) => ({ ...s, selectedMatterId: matterId })),
    [update],
  );
  const createMatter = useCallback(
    (name: string) => {
      facade.createMatter(name).then((matter) => update((s) => matterCreated(s, matter)), ignore);
    },
    [facade, update],
  );
  const deleteMatter = useCallback(
    (matterId: string) => {
      facade.deleteMatter(matterId).then(() => update((s) => matterDeleted(s, matterId)), ignore);
    },
    [facade, update],
  );
  const addDocuments = useCallback(
    (matterId: string) => {
      update((s) => ({ ...s, addingDocuments: true }));
      facade
        .addDocuments(matterId)
        .then((added) => update((s) => documentsAdded(s, matterId, added)), ignore)
        .finally(() => update((s) => ({ ...s, addingDocuments: false })));
    },
    [facade, update],
  );
  const deleteDocument = useCallback(
    (doc: Document) => {
      facade.deleteDocument(doc.id).then(() => update((s) => documentDeleted(s, doc.id, doc.matterId)), ignore);
    },
    [facade, update],
  );
  const reindexDocument = useCallback(
    async (documentId: string) => {
      const doc = await facade.reindexDocument(documentId);
      update((s) => documentReindexed(s, doc));
    },
    [facade, update],
  );
  const openSettings = useCallback(() => update((s) => ({ ...s, settingsOpen: true })), [update]);
  const closeSettings = useCallback(() => update((s) => ({ ...s, settingsOpen: false })), [update]);
  const settingsChanged = useCallback((settings: AppSettings) => update((s) => ({ ...s, settings })), [update]);
  const openAuditLog = useCallback(() => update((s) => ({ ...s, auditLogOpen: true })), [update]);
  const closeAuditLog = useCallback(() => update((s) => ({ ...s, auditLogOpen: false })), [update]);

  // The question goes to the matter selected now, with the switch as it is now.
  const useCloud = state.useCloud;
  const ask = useCallback(
    (question: string) => {
      if (selectedMatterId === null) return;
      const pending = pendingQuestion(selectedMatterId, question);
      update((s) => askStarted(s, pending));
      facade.ask(selectedMatterId, question, useCloud).then(
        (result) => update((s) => askAnswered(s, pending, result)),
        (failure: unknown) => update((s) => askFailed(s, failureNotice(selectedMatterId, errorSentence(failure)))),
      );
    },
    [facade, update, selectedMatterId, useCloud],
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

  if (state.engineStatus === 'checking') {
    return startupError !== null ? <StartupError sentence={startupError} onRetry={start} /> : <StartupSpinner />;
  }
  if (state.engineStatus === 'needsDownload') {
    return <SetupScreen onComplete={setupDone} onSkip={setupSkipped} />;
  }
  const selectedMatter = state.matters.find((m) => m.id === state.selectedMatterId) ?? null;
  // An export error is not shown: the button simply becomes available again.
  const exportConversation = async () => {
    if (!selectedMatter) return;
    await facade.exportPdf(selectedMatter.id, selectedMatter.name).catch(ignore);
  };
  return (
    <div className="layout">
      <Sidebar
        matters={state.matters}
        selectedMatterId={state.selectedMatterId}
        documents={state.documents}
        addingDocuments={state.addingDocuments}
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
        asking={state.asking}
        useCloud={state.useCloud}
        onAsk={ask}
        onToggleCloud={toggleCloud}
        onExport={exportConversation}
        onOpenCitation={openCitation}
      />
      <SettingsDialog open={state.settingsOpen} onClose={closeSettings} onSettingsChanged={settingsChanged} />
      <AuditLogDialog open={state.auditLogOpen} onClose={closeAuditLog} matters={state.matters} />
      {state.viewerCitation && <DocumentViewer citation={state.viewerCitation} onClose={closeViewer} />}
    </div>
  );
}
