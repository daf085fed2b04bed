import { useId, type ReactNode } from 'react';

/**
 * An inline confirmation that stands in for a row. It takes the focus (on
 * Cancel, the safe choice) and Escape cancels it.
 */
export function ConfirmBlock({
  title,
  note,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  title: string;
  note?: ReactNode;
  confirmLabel: string;
  onConfirm(): void;
  onCancel(): void;
}) {
  const titleId = useId();
  return (
    <div
      className="confirm-block"
      role="group"
      aria-labelledby={titleId}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          onCancel();
        }
      }}
    >
      <p id={titleId} className="confirm-title">
        {title}
      </p>
      {note && <p className="confirm-note">{note}</p>}
      <div className="confirm-actions">
        <button type="button" className="btn-sm btn-danger" onClick={onConfirm}>
          {confirmLabel}
        </button>
        <button type="button" className="btn-sm btn-quiet" onClick={onCancel} autoFocus>
          Cancel
        </button>
      </div>
    </div>
  );
}
