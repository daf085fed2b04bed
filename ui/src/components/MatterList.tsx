import { docCountLabel } from '../model';
import type { Matter } from '../types';
import { byData, focusLater } from '../focus';
import { ConfirmBlock } from './ConfirmBlock';
import { TrashIcon } from './Icons';
import type { PendingConfirm } from './Sidebar';
import { useScrollEdges } from './useScrollEdges';

export function MatterList({
  matters,
  selectedMatterId,
  confirm,
  onConfirmChange,
  onSelect,
  onDelete,
}: {
  matters: Matter[];
  selectedMatterId: string | null;
  confirm: PendingConfirm;
  onConfirmChange(next: PendingConfirm): void;
  onSelect(matterId: string): void;
  onDelete(matter: Matter): void;
}) {
  const edges = useScrollEdges<HTMLUListElement>();
  if (matters.length === 0) {
    return <p className="sidebar-empty">No matters yet. Create one to begin.</p>;
  }
  return (
    <ul ref={edges} className="matter-list" aria-labelledby="matters-label">
      {matters.map((matter) => {
        if (confirm?.kind === 'matter' && confirm.id === matter.id) {
          return (
            <li key={matter.id}>
              <ConfirmBlock
                title={`Delete “${matter.name}”?`}
                note="Its documents, index, and chat are removed. The audit log is kept."
                confirmLabel="Delete"
                onConfirm={() => {
                  onConfirmChange(null);
                  onDelete(matter);
                }}
                onCancel={() => {
                  onConfirmChange(null);
                  focusLater(byData('matter-trash', matter.id));
                }}
              />
            </li>
          );
        }
        const selected = matter.id === selectedMatterId;
        return (
          <li key={matter.id} className={selected ? 'matter-row is-selected' : 'matter-row'}>
            <button
              type="button"
              className="matter-select"
              data-matter-id={matter.id}
              aria-current={selected ? 'true' : undefined}
              onClick={() => onSelect(matter.id)}
            >
              <span className="matter-name" title={matter.name}>
                {matter.name}
              </span>
              <span className="matter-count">{docCountLabel(matter.documentCount)}</span>
            </button>
            <button
              type="button"
              className="row-trash"
              data-matter-trash={matter.id}
              aria-label={`Delete matter ${matter.name}`}
              title="Delete matter"
              onClick={() => onConfirmChange({ kind: 'matter', id: matter.id })}
            >
              <TrashIcon size={14} />
            </button>
          </li>
        );
      })}
    </ul>
  );
}
