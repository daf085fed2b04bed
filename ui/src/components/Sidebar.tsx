import { useEffect, useMemo, useRef, useState } from 'react';
import { errorSentence } from '../facade';
import { byData, focusIsLost, focusLater, refocusIfLost } from '../focus';
import { announcementDue, documentRows, importStatusText, type Announced } from '../importProgress';
import type { Document, ImportProgress, Matter } from '../types';
import { BrandMark } from './BrandMark';
import { DocumentList } from './DocumentList';
import { GearIcon, ListIcon } from './Icons';
import { MatterList } from './MatterList';
import { NewMatterForm } from './NewMatterForm';

export interface SidebarProps {
  matters: Matter[];
  selectedMatterId: string | null;
  documents: Document[];
  loadingDocuments: boolean;
  addingDocuments: boolean;
  /** The running imports of every matter; the selected matter's show in its list. */
  imports: ImportProgress[];
  onSelectMatter(matterId: string): void;
  /** Settles with the new matter; rejects when it was not created (the page has said why). */
  onCreateMatter(name: string): Promise<Matter>;
  /** Settles when the matter is gone; rejects when it stays (the page has said why). */
  onDeleteMatter(matter: Matter): Promise<void>;
  onAddDocuments(matterId: string): void;
  /** Settles when the document is gone; rejects when it stays (the page has said why). */
  onDeleteDocument(doc: Document): Promise<void>;
  /** Settles when the cancel has been answered (the page has said how it went). */
  onCancelImport(doc: Document): Promise<void>;
  /** Settles when the re-index ends; rejects with the core's failure. */
  onReindexDocument(documentId: string): Promise<void>;
  onOpenSettings(): void;
  onOpenAuditLog(): void;
}

/** Which deletion is awaiting confirmation; at most one in the whole sidebar. */
export type PendingConfirm = { kind: 'matter' | 'document'; id: string } | null;

const NEW_BUTTON = '.sidebar-new';
const ADD_BUTTON = '.sidebar-add';
const NAME_FIELD = '.new-matter-form input';
const QUESTION_FIELD = '.question-field';

/** The row that takes the focus when `id` leaves the list: the next one, else the one before. */
function neighbour<T extends { id: string }>(list: readonly T[], id: string): T | undefined {
  const at = list.findIndex((item) => item.id === id);
  return at < 0 ? undefined : (list[at + 1] ?? list[at - 1]);
}

export function Sidebar(props: SidebarProps) {
  const [formOpen, setFormOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const [confirm, setConfirm] = useState<PendingConfirm>(null);
  // One re-index indicator (the one started last) and one error at a time.
  const [reindexingId, setReindexingId] = useState<string | null>(null);
  const [reindexError, setReindexError] = useState<{ documentId: string; sentence: string } | null>(
    null,
  );

  const reindex = (documentId: string) => {
    setReindexingId(documentId);
    setReindexError(null);
    props
      .onReindexDocument(documentId)
      .catch((failure: unknown) => setReindexError({ documentId, sentence: errorSentence(failure) }))
      .finally(() => setReindexingId(null));
  };

  // The form hides at once and "+ New" holds the focus until the matter
  // exists; then its row takes it. A name that was not created comes back
  // into the form, unless something else has been typed there meanwhile.
  const createMatter = (name: string) => {
    setDraft('');
    setFormOpen(false);
    focusLater(NEW_BUTTON);
    props.onCreateMatter(name).then(
      (matter) => {
        const newButton = document.querySelector(NEW_BUTTON);
        if (document.activeElement === newButton || focusIsLost()) focusLater(byData('matter-id', matter.id));
      },
      () => {
        setDraft((typed) => (typed === '' ? name : typed));
        setFormOpen(true);
        focusLater(NAME_FIELD);
      },
    );
  };

  // The confirmation hands the focus back to the row (its control named by
  // data-`key`) while the deletion runs; once the row is gone its neighbour,
  // or else the section's action button, takes it.
  const deleteRow = <T extends { id: string }>(
    list: readonly T[],
    item: T,
    key: string,
    fallback: string,
    remove: (item: T) => Promise<void>,
  ) => {
    const next = neighbour(list, item.id);
    focusLater(byData(key, item.id));
    remove(item).then(
      () => refocusIfLost(...(next ? [byData(key, next.id)] : []), fallback),
      () => {},
    );
  };
  // The selected matter's rows: its listed documents, plus imports the list does not hold yet.
  const selected = props.selectedMatterId;
  const rows = useMemo(() => documentRows(props.documents, props.imports, selected), [props.documents, props.imports, selected]);
  const importsById = useMemo(() => new Map(props.imports.map((p) => [p.documentId, p])), [props.imports]);
  const [cancellingIds, setCancellingIds] = useState<ReadonlySet<string>>(new Set());
  const cancelImport = (doc: Document) => {
    const next = neighbour(rows, doc.id);
    setCancellingIds((ids) => new Set(ids).add(doc.id));
    props.onCancelImport(doc).finally(() => {
      setCancellingIds((ids) => new Set([...ids].filter((id) => id !== doc.id)));
      refocusIfLost(...(next ? [byData('document-id', next.id)] : []), ADD_BUTTON, QUESTION_FIELD);
    });
  };
  const announcement = useImportAnnouncement(props.imports);

  const deleteMatter = (matter: Matter) =>
    deleteRow(props.matters, matter, 'matter-id', NEW_BUTTON, props.onDeleteMatter);
  const deleteDocument = (doc: Document) =>
    deleteRow(props.documents, doc, 'document-id', ADD_BUTTON, props.onDeleteDocument);

  // "+ Add" is disabled while an import runs; it takes the focus back when it returns.
  const adding = props.addingDocuments;
  const wasAdding = useRef(adding);
  useEffect(() => {
    if (wasAdding.current && !adding) refocusIfLost(ADD_BUTTON);
    wasAdding.current = adding;
  }, [adding]);

  return (
    <aside className="sidebar" aria-label="Matters and documents">
      <div className="sidebar-brand">
        <BrandMark />
        <span className="sidebar-brand-name">Brevanto</span>
      </div>

      <section className="sidebar-section sidebar-matters" aria-labelledby="matters-label">
        <div className="sidebar-header">
          <h2 id="matters-label" className="sidebar-label">
            Matters
          </h2>
          <button
            type="button"
            className="sidebar-action sidebar-new"
            aria-expanded={formOpen}
            onClick={() => setFormOpen((open) => !open)}
          >
            + New
          </button>
        </div>
        {formOpen && (
          <NewMatterForm
            draft={draft}
            onDraftChange={setDraft}
            onSubmit={createMatter}
            onClose={() => {
              setFormOpen(false);
              focusLater(NEW_BUTTON);
            }}
          />
        )}
        <MatterList
          matters={props.matters}
          selectedMatterId={selected}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onSelect={props.onSelectMatter}
          onDelete={deleteMatter}
        />
      </section>

      <section className="sidebar-section sidebar-documents" aria-labelledby="documents-label">
        <div className="sidebar-header">
          <h2 id="documents-label" className="sidebar-label">
            Documents
          </h2>
          <button
            type="button"
            className="sidebar-action sidebar-add"
            disabled={selected === null || adding}
            onClick={() => selected !== null && props.onAddDocuments(selected)}
          >
            {adding ? 'Adding…' : '+ Add'}
          </button>
        </div>
        <p className="visually-hidden" role="status">
          {announcement}
        </p>
        <DocumentList
          documents={rows}
          imports={importsById}
          cancellingIds={cancellingIds}
          onCancelImport={cancelImport}
          loading={props.loadingDocuments}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onDelete={deleteDocument}
          reindexingId={reindexingId}
          reindexError={reindexError}
          onReindex={reindex}
        />
      </section>

      <div className="sidebar-footer">
        <button type="button" className="sidebar-footer-btn" aria-haspopup="dialog" onClick={props.onOpenAuditLog}>
          <ListIcon size={15} />
          Audit log
        </button>
        <button
          type="button"
          className="sidebar-footer-btn sidebar-settings"
          aria-haspopup="dialog"
          onClick={props.onOpenSettings}
        >
          <GearIcon size={15} />
          Settings
        </button>
      </div>
    </aside>
  );
}

/**
 * What the documents' live region says of the running imports: a document's
 * line when its stage changes, and otherwise now and then, so a long scan is
 * not read out page by page.
 */
function useImportAnnouncement(imports: readonly ImportProgress[]): string {
  const [text, setText] = useState('');
  const said = useRef(new Map<string, Announced>());
  useEffect(() => {
    const now = Date.now();
    const lines: string[] = [];
    for (const progress of imports) {
      if (!announcementDue(said.current.get(progress.documentId), progress, now)) continue;
      said.current.set(progress.documentId, { stage: progress.stage, at: now });
      lines.push(`${progress.name}: ${importStatusText(progress)}`);
    }
    const running = new Set(imports.map((p) => p.documentId));
    for (const id of said.current.keys()) if (!running.has(id)) said.current.delete(id);
    if (imports.length === 0) setText('');
    else if (lines.length > 0) setText(lines.join(' '));
  }, [imports]);
  return text;
}
