import { useEffect, useRef, useState } from 'react';
import { actionLabel, destinationChip, matterLine } from '../audit';
import { errorSentence } from '../facade';
import { refocusIfLost } from '../focus';
import { useFacade } from '../facadeContext';
import { formatDateTime } from '../format';
import type { AuditEntry, Matter } from '../types';
import { CrossIcon } from './Icons';
import { Overlay } from './Overlay';

type Loaded = { entries: AuditEntry[] } | { error: string } | null;

/**
 * The append-only record of what the program did, newest first. It reloads at
 * every opening; a load that fails says why and offers to try again.
 */
export function AuditLogDialog({ open, onClose, matters }: { open: boolean; onClose(): void; matters: Matter[] }) {
  const facade = useFacade();
  const [loaded, setLoaded] = useState<Loaded>(null);
  const [attempt, setAttempt] = useState(0);
  const loadSerial = useRef(0);

  useEffect(() => {
    if (!open) return;
    const serial = ++loadSerial.current;
    setLoaded(null);
    facade.auditLog(null).then(
      (entries) => {
        if (serial === loadSerial.current) setLoaded({ entries });
      },
      (failure: unknown) => {
        if (serial === loadSerial.current) setLoaded({ error: errorSentence(failure) });
      },
    );
  }, [open, facade, attempt]);

  if (!open) return null;

  return (
    <Overlay className="dialog audit-dialog" labelledBy="audit-title" onClose={onClose}>
      <header className="dialog-header">
        <div>
          <h2 id="audit-title" className="dialog-title">
            AI audit log
          </h2>
          <p className="dialog-subtitle">
            Every AI action, what it touched, and where it ran. Stored only on this device.
          </p>
        </div>
        <button type="button" className="dialog-close" aria-label="Close audit log" onClick={onClose}>
          <CrossIcon size={18} />
        </button>
      </header>
      <div className="dialog-body audit-body">
        {loaded === null ? (
          <p className="dialog-status">Loading…</p>
        ) : 'error' in loaded ? (
          <div className="dialog-status is-error" role="alert">
            <p className="dialog-status-line">The audit log could not be read: {loaded.error}</p>
            <button
              type="button"
              className="btn btn-secondary"
              onClick={() => {
                setAttempt((n) => n + 1);
                refocusIfLost('.audit-dialog');
              }}
            >
              Try again
            </button>
          </div>
        ) : loaded.entries.length === 0 ? (
          <p className="dialog-status">
            No AI actions recorded yet. Ask a question or import documents and they'll appear here.
          </p>
        ) : (
          <ol className="audit-list">
            {loaded.entries.map((entry) => {
              const chip = destinationChip(entry.destination);
              return (
                <li key={entry.id} className="audit-row">
                  <div className="audit-first">
                    <span className="audit-action">{actionLabel(entry.action)}</span>
                    <span className={`audit-chip is-${chip.kind}`}>
                      <span className="audit-chip-dot" aria-hidden="true" />
                      {chip.text}
                    </span>
                    <time className="audit-time" dateTime={entry.createdAt}>
                      {formatDateTime(entry.createdAt)}
                    </time>
                  </div>
                  <p className="audit-detail">{entry.detail}</p>
                  <p className="audit-matter">{matterLine(entry, matters)}</p>
                </li>
              );
            })}
          </ol>
        )}
      </div>
      <footer className="dialog-footer">
        <p className="footer-version">
          Append-only record kept for your professional-responsibility file (ABA Formal Op. 512).
        </p>
      </footer>
    </Overlay>
  );
}
