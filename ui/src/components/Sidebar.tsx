import { useState } from 'react';
import { errorSentence } from '../facade';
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
  addingDocuments: boolean;
  onSelectMatter(matterId: string): void;
  onCreateMatter(name: string): void;
  onDeleteMatter(matterId: string): void;
  onAddDocuments(matterId: string): void;
  onDeleteDocument(doc: Document): void;
  /** Settles when the re-index ends; rejects with the core's failure. */
  onReindexDocument(documentId: string): Promise<void>;
  onOpenSettings(): void;
  onOpenAuditLog(): void;
}

/** Which deletion is awaiting confirmation; at most one in the whole sidebar. */
export type PendingConfirm = { kind: 'matter' | 'document'; id: string } | null;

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
            className="sidebar-action"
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
            onSubmit={(name) => {
              setDraft('');
              setFormOpen(false);
              props.onCreateMatter(name);
            }}
            onClose={() => setFormOpen(false)}
          />
        )}
        <MatterList
          matters={props.matters}
          selectedMatterId={selected}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onSelect={props.onSelectMatter}
          onDelete={props.onDeleteMatter}
        />
      </section>

      <section className="sidebar-section sidebar-documents" aria-labelledby="documents-label">
        <div className="sidebar-header">
          <h2 id="documents-label" className="sidebar-label">
            Documents
          </h2>
          <button
            type="button"
            className="sidebar-action"
            disabled={selected === null || props.addingDocuments}
            onClick={() => selected !== null && props.onAddDocuments(selected)}
          >
            {props.addingDocuments ? 'Adding…' : '+ Add'}
          </button>
        </div>
        <DocumentList
          documents={props.documents}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onDelete={props.onDeleteDocument}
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
        <button type="button" className="sidebar-footer-btn" aria-haspopup="dialog" onClick={props.onOpenSettings}>
          <GearIcon size={15} />
          Settings
        </button>
      </div>
    </aside>
  );
}
