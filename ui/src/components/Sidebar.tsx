import { useEffect, useRef, useState } from 'react';
import { errorSentence } from '../facade';
import { byData, focusIsLost, focusLater, refocusIfLost } from '../focus';
import type { Document, Matter } from '../types';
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
  onSelectMatter(matterId: string): void;
  /** Settles with the new matter; rejects when it was not created (the page has said why). */
  onCreateMatter(name: string): Promise<Matter>;
  /** Settles when the matter is gone; rejects when it stays (the page has said why). */
  onDeleteMatter(matter: Matter): Promise<void>;
  onAddDocuments(matterId: string): void;
  /** Settles when the document is gone; rejects when it stays (the page has said why). */
  onDeleteDocument(doc: Document): Promise<void>;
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

  const selected = props.selectedMatterId;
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
        <DocumentList
          documents={props.documents}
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
