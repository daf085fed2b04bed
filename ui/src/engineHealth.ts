import { useCallback, useEffect, useRef } from 'react';
import { errorSentence, type Facade } from './facade';
import type { TestResult } from './types';

/** How often the local engine is probed while the window is visible. */
export const ENGINE_PROBE_INTERVAL_MS = 60_000;

/**
 * Keeps the page's idea of the local engine current while `active`: one
 * probe at once, then one a minute while the page is visible, one whenever
 * the window comes back to the front, and one whenever the returned function
 * is called (after work that needed the engine). A probe is the settings'
 * connection test (the engine answers and embeds); a probe that cannot be
 * made counts as a failed one. Probes run one at a time: one asked for while
 * another runs follows it, so the last answer is never older than the ask.
 */
export function useEngineHealth(facade: Facade, active: boolean, onHealth: (health: TestResult) => void): () => void {
  const report = useRef(onHealth);
  report.current = onHealth;
  const queue = useRef({ running: false, again: false });

  const probe = useCallback(() => {
    const q = queue.current;
    if (q.running) {
      q.again = true;
      return;
    }
    q.running = true;
    facade
      .testEngine()
      .catch((failure: unknown): TestResult => ({ ok: false, detail: errorSentence(failure) }))
      .then((health) => {
        q.running = false;
        report.current(health);
        if (q.again) {
          q.again = false;
          probe();
        }
      });
  }, [facade]);

  useEffect(() => {
    if (!active) return;
    probe();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') probe();
    }, ENGINE_PROBE_INTERVAL_MS);
    const onFront = () => {
      if (document.visibilityState === 'visible') probe();
    };
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFront);
      document.removeEventListener('visibilitychange', onFront);
    };
  }, [active, probe]);

  return probe;
}
