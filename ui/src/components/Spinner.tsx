import { useEffect, useState } from 'react';
import { useFacade } from '../facadeContext';

/** After this long without an answer the start-up face says that the engine may be starting. */
export const SLOW_START_MS = 1_500;

/**
 * The start-up face: a turning ring with words under it. Starting the local
 * engine can take a minute; as soon as the core reports that it is starting
 * it (or the start-up is slow), the words say so.
 */
export function StartupSpinner() {
  const facade = useFacade();
  const [engineStarting, setEngineStarting] = useState(false);
  const [slow, setSlow] = useState(false);

  useEffect(() => {
    const unlisten = facade.onEngineProgress((progress) => {
      if (progress.stage === 'starting') setEngineStarting(true);
    });
    const timer = setTimeout(() => setSlow(true), SLOW_START_MS);
    return () => {
      unlisten();
      clearTimeout(timer);
    };
  }, [facade]);

  const long = engineStarting || slow;
  return (
    <main className="center-screen">
      <h1 className="visually-hidden">Brevanto</h1>
      <div className="startup" role="status" aria-live="polite">
        <span className="startup-spinner" aria-hidden="true" />
        <p className="startup-words">{long ? 'Starting the local AI engine…' : 'Starting Brevanto…'}</p>
        <p className="startup-hint">{long ? 'This can take up to a minute.' : '\u00a0'}</p>
      </div>
    </main>
  );
}
