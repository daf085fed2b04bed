import type { KeyboardEvent } from 'react';

/**
 * The new-matter field. Enter submits the trimmed name (an empty one does
 * nothing); Escape hides the form. The draft lives with the caller so that
 * text typed before an Escape is there the next time the form opens.
 */
export function NewMatterForm({
  draft,
  onDraftChange,
  onSubmit,
  onClose,
}: {
  draft: string;
  onDraftChange(text: string): void;
  onSubmit(name: string): void;
  onClose(): void;
}) {
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      const name = draft.trim();
      if (name !== '') onSubmit(name);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
    }
  };

  return (
    <div id="new-matter-form" className="new-matter-form">
      <input
        type="text"
        className="sidebar-input"
        placeholder="New matter name…"
        aria-label="New matter name"
        autoFocus
        value={draft}
        onChange={(event) => onDraftChange(event.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}
