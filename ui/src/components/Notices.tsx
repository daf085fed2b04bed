import { useEffect, useRef, useState } from 'react';
import { refocusIfLost } from '../focus';
import type { Notice, NoticeAction } from '../pageState';
import { AlertIcon, CheckIcon, CrossIcon, FolderIcon } from './Icons';

/** A success notice leaves by itself after this long, unless the pointer or the focus is on it. */
export const SUCCESS_NOTICE_MS = 8_000;

const ACTION_LABELS: Record<NoticeAction['kind'], string> = { showInFolder: 'Show in folder' };

/**
 * The notices over the page, newest last. Failures are alerts and stay until
 * dismissed; successes are announced politely and leave after a while. A
 * notice dismissed from the keyboard hands the focus to the next one, or to
 * the question field.
 */
export function Notices({
  notices,
  onDismiss,
  onAction,
}: {
  notices: Notice[];
  onDismiss(id: number): void;
  onAction(action: NoticeAction): void;
}) {
  return (
    <section className="notices" aria-label="Notifications" aria-live="polite">
      {notices.map((notice) => (
        <NoticeCard key={notice.id} notice={notice} onDismiss={onDismiss} onAction={onAction} />
      ))}
    </section>
  );
}

function NoticeCard({
  notice,
  onDismiss,
  onAction,
}: {
  notice: Notice;
  onDismiss(id: number): void;
  onAction(action: NoticeAction): void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const [held, setHeld] = useState(false);
  const error = notice.tone === 'error';

  useEffect(() => {
    if (error || held) return;
    const timer = setTimeout(() => onDismiss(notice.id), SUCCESS_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [error, held, notice.id, onDismiss]);

  const dismiss = () => {
    const hadFocus = card.current?.contains(document.activeElement) ?? false;
    onDismiss(notice.id);
    if (hadFocus) refocusIfLost('.notice-card .notice-dismiss', '.question-field', '.sidebar-new');
  };

  return (
    <div
      ref={card}
      className={`notice-card is-${notice.tone}`}
      role={error ? 'alert' : 'status'}
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocus={() => setHeld(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget)) setHeld(false);
      }}
    >
      <span className="notice-icon" aria-hidden="true">
        {error ? <AlertIcon size={18} /> : <CheckIcon size={18} strokeWidth={2.2} />}
      </span>
      <div className="notice-body">
        <p className="notice-title">{notice.title}</p>
        {notice.detail && <p className="notice-detail">{notice.detail}</p>}
        {notice.action && (
          <button type="button" className="notice-action" onClick={() => onAction(notice.action as NoticeAction)}>
            <FolderIcon size={14} />
            {ACTION_LABELS[notice.action.kind]}
          </button>
        )}
      </div>
      <button type="button" className="notice-dismiss" aria-label="Dismiss notification" onClick={dismiss}>
        <CrossIcon size={15} />
      </button>
    </div>
  );
}
