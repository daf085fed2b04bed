import { useEffect, useId, useRef, useState } from 'react';
import {
  RESTORE_WARNING,
  exportProblem,
  fileName,
  passphraseStrength,
  progressFraction,
  progressText,
} from '../backupForm';
import { errorSentence } from '../facade';
import { useFacade } from '../facadeContext';
import type { BackupProgress } from '../types';
import { ProgressBar } from './ProgressBar';

type Form = { kind: 'closed' } | { kind: 'export' } | { kind: 'restore'; path: string };

const matters = (n: number) => `${n} ${n === 1 ? 'matter' : 'matters'}`;

/**
 * The Backup section of the settings: "Create backup…" asks for a passphrase
 * twice, then where to save; "Restore from backup…" asks for the file, then
 * its passphrase and a confirmation of what will be replaced. Passphrases
 * live only in this component's fields and are cleared when a form closes.
 */
export function BackupSection({ onRestored }: { onRestored(): void }) {
  const facade = useFacade();
  const [form, setForm] = useState<Form>({ kind: 'closed' });
  const [passphrase, setPassphrase] = useState('');
  const [repeated, setRepeated] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const ids = { pass: useId(), repeat: useId(), hint: useId(), warning: useId() };
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const open = (next: Form) => {
    setForm(next);
    setPassphrase('');
    setRepeated('');
    setError(null);
    setDone(null);
  };
  const close = () => open({ kind: 'closed' });

  // Runs a backup or restore with its progress events; the form closes on success.
  const run = (work: () => Promise<string>) => {
    setBusy(true);
    setError(null);
    setProgress(null);
    const stop = facade.onBackupProgress((payload) => {
      if (mounted.current) setProgress(payload);
    });
    work()
      .then(
        (message) => {
          if (!mounted.current) return;
          close();
          setDone(message);
        },
        (failure: unknown) => {
          if (mounted.current) setError(errorSentence(failure));
        },
      )
      .finally(() => {
        stop();
        if (mounted.current) {
          setBusy(false);
          setProgress(null);
        }
      });
  };

  const saveBackup = async () => {
    const dest = await facade.pickBackupDestination().catch((failure: unknown) => {
      setError(errorSentence(failure));
      return null;
    });
    if (dest === null) return;
    run(async () => {
      const result = await facade.exportBackup(dest, passphrase);
      return `Backup saved as ${fileName(dest)} (${matters(result.matterCount)}). Keep the passphrase safe: it is the only way to open it.`;
    });
  };

  const chooseFile = async () => {
    setDone(null);
    const path = await facade.pickBackupFile().catch((failure: unknown) => {
      setError(errorSentence(failure));
      return null;
    });
    if (path !== null) open({ kind: 'restore', path });
  };

  const restore = (path: string) =>
    run(async () => {
      const result = await facade.restoreBackup(path, passphrase);
      onRestored();
      return `Restored ${matters(result.matterCount)} from ${fileName(path)}.`;
    });

  const strength = passphraseStrength(passphrase);
  const problem = exportProblem(passphrase, repeated);
  const restoring = form.kind === 'restore';
  const passField = (id: string, label: string, value: string, set: (text: string) => void, describedBy?: string) => (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="text-field"
        type="password"
        autoComplete="off"
        spellCheck={false}
        value={value}
        disabled={busy}
        aria-describedby={describedBy}
        onChange={(event) => set(event.target.value)}
      />
    </div>
  );

  return (
    <>
      <div className="card backup-card">
        {form.kind === 'closed' && (
          <div className="backup-actions">
            <button type="button" className="btn btn-secondary" onClick={() => open({ kind: 'export' })}>
              Create backup…
            </button>
            <button type="button" className="btn btn-secondary" onClick={chooseFile}>
              Restore from backup…
            </button>
          </div>
        )}
        {form.kind === 'export' && (
          <div className="backup-form" role="group" aria-label="Create backup">
            {passField(ids.pass, 'Backup passphrase', passphrase, setPassphrase, ids.hint)}
            <p id={ids.hint} className={`backup-hint is-${strength.strength}`} aria-live="polite">
              {strength.hint}
            </p>
            {passField(ids.repeat, 'Repeat passphrase', repeated, setRepeated)}
            {repeated !== '' && problem && <p className="backup-problem">{problem}</p>}
            <div className="backup-actions">
              <button type="button" className="btn btn-ghost" disabled={busy} onClick={close}>
                Cancel
              </button>
              <button type="button" className="btn btn-primary" disabled={busy || problem !== null} onClick={saveBackup}>
                {busy ? 'Saving…' : 'Save backup…'}
              </button>
            </div>
          </div>
        )}
        {restoring && (
          <div className="backup-form" role="group" aria-label="Restore from backup">
            <p className="backup-file">From {fileName(form.path)}</p>
            {passField(ids.pass, 'Backup passphrase', passphrase, setPassphrase, ids.warning)}
            <p id={ids.warning} className="backup-warning">
              {RESTORE_WARNING}
            </p>
            <div className="backup-actions">
              <button type="button" className="btn btn-ghost" disabled={busy} onClick={close}>
                Cancel
              </button>
              <button
                type="button"
                className="btn btn-primary is-danger"
                disabled={busy || passphrase === ''}
                onClick={() => restore(form.path)}
              >
                {busy ? 'Restoring…' : 'Replace and restore'}
              </button>
            </div>
          </div>
        )}
        {busy && (
          <div className="backup-progress" aria-live="polite">
            <p>{progressText(progress, restoring)}</p>
            {progressFraction(progress) !== null && (
              <ProgressBar fraction={progressFraction(progress) ?? 0} label={restoring ? 'Restore progress' : 'Backup progress'} />
            )}
          </div>
        )}
      </div>
      {error && (
        <p className="logo-error" role="alert">
          {error}
        </p>
      )}
      {done && (
        <p className="backup-done" role="status">
          {done}
        </p>
      )}
    </>
  );
}
