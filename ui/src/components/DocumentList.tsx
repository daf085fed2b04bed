import { importFraction, importStatusText } from '../importProgress';
import { docStatus, docStatusTooltip } from '../model';
import type { Document, ImportProgress } from '../types';
import { byData, focusLater } from '../focus';
import { ConfirmBlock } from './ConfirmBlock';
import { DocumentIcon, RefreshIcon, TrashIcon } from './Icons';
import { ProgressBar } from './ProgressBar';
import type { PendingConfirm } from './Sidebar';
import { useScrollEdges } from './useScrollEdges';

export function DocumentList({
  documents,
  loading,
  confirm,
  onConfirmChange,
  onDelete,
  reindexingId,
  reindexError,
  onReindex,
  imports,
  cancellingIds,
  onCancelImport,
}: {
  /** The rows: listed documents and those being imported. */
  documents: Document[];
  /** The running imports, by document id. */
  imports: ReadonlyMap<string, ImportProgress>;
  cancellingIds: ReadonlySet<string>;
  onCancelImport(doc: Document): void;
  loading: boolean;
  confirm: PendingConfirm;
  onConfirmChange(next: PendingConfirm): void;
  onDelete(doc: Document): void;
  reindexingId: string | null;
  reindexError: { documentId: string; sentence: string } | null;
  onReindex(documentId: string): void;
}) {
  const edges = useScrollEdges<HTMLUListElement>();
  if (loading) {
    return (
      <p className="sidebar-empty" role="status">
        Loading documents…
      </p>
    );
  }
  if (documents.length === 0) {
    return <p className="sidebar-empty">No documents in this matter.</p>;
  }
  return (
    <ul ref={edges} className="document-list" aria-labelledby="documents-label">
      {documents.map((doc) => {
        if (confirm?.kind === 'document' && confirm.id === doc.id) {
          return (
            <li key={doc.id}>
              <ConfirmBlock
                title={`Remove “${doc.name}”?`}
                confirmLabel="Remove"
                onConfirm={() => {
                  onConfirmChange(null);
                  onDelete(doc);
                }}
                onCancel={() => {
                  onConfirmChange(null);
                  focusLater(byData('document-id', doc.id));
                }}
              />
            </li>
          );
        }
        const progress = imports.get(doc.id);
        if (progress) {
          return (
            <ImportRow
              key={doc.id}
              doc={doc}
              progress={progress}
              cancelling={cancellingIds.has(doc.id)}
              onCancel={() => onCancelImport(doc)}
            />
          );
        }
        const status = docStatus(doc);
        const tooltip = docStatusTooltip(doc);
        const busy = reindexingId === doc.id;
        const error = reindexError?.documentId === doc.id ? reindexError.sentence : null;
        return (
          <li key={doc.id} className="document-item">
            <div className="document-row">
              <DocumentIcon size={14} className="document-icon" />
              <span className="document-name" title={doc.name}>
                {doc.name}
              </span>
              <span className={`status-dot is-${status}`} role="img" aria-label={tooltip} title={tooltip} />
              <button
                type="button"
                className="row-trash"
                data-document-id={doc.id}
                aria-label={`Remove document ${doc.name}`}
                title="Remove document"
                onClick={() => onConfirmChange({ kind: 'document', id: doc.id })}
              >
                <TrashIcon size={13} />
              </button>
            </div>
            {(status === 'unindexed' || doc.needsReindex) && (
              <button type="button" className="reindex-btn" disabled={busy} onClick={() => onReindex(doc.id)}>
                <RefreshIcon size={11} className={busy ? 'spin' : undefined} />
                {busy ? 'Indexing…' : status === 'unindexed' ? 'Not indexed — re-index' : 'Needs re-index'}
              </button>
            )}
            {error && (
              <p className="document-error" role="alert">
                {error}
              </p>
            )}
          </li>
        );
      })}
    </ul>
  );
}

/** A document being imported: its stage, a bar where the total is known, and Cancel in place of the trash. */
function ImportRow({
  doc,
  progress,
  cancelling,
  onCancel,
}: {
  doc: Document;
  progress: ImportProgress;
  cancelling: boolean;
  onCancel(): void;
}) {
  const fraction = importFraction(progress);
  return (
    <li className="document-item is-importing">
      <div className="document-row">
        <DocumentIcon size={14} className="document-icon" />
        <span className="document-name" title={doc.name}>
          {doc.name}
        </span>
        <button
          type="button"
          className="import-cancel"
          data-document-id={doc.id}
          aria-label={`Cancel import of ${doc.name}`}
          disabled={cancelling}
          onClick={onCancel}
        >
          {cancelling ? 'Cancelling…' : 'Cancel'}
        </button>
      </div>
      <div className="import-progress">
        <p className="import-status">{importStatusText(progress)}</p>
        {fraction !== null && <ProgressBar fraction={fraction} label={`Import of ${doc.name}`} />}
      </div>
    </li>
  );
}
