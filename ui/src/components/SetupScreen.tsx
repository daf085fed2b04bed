import { useCallback, useEffect, useRef, useState } from 'react';
import { errorSentence } from '../facade';
import { useFacade } from '../facadeContext';
import { formatBytes } from '../format';
import { engineFraction, withPull } from '../setupProgress';
import type { DownloadProgress, DownloadStage, PullProgress } from '../types';
import { BrandMark } from './BrandMark';
import { CheckIcon, CrossIcon } from './Icons';
import { ProgressBar } from './ProgressBar';

type StepStatus = 'pending' | 'active' | 'done' | 'error';

const STAGE_LABELS: Record<DownloadStage, string> = {
  downloading: 'Downloading engine',
  verifying: 'Verifying download',
  extracting: 'Installing',
  starting: 'Starting up',
};
const STATUS_NAMES: Record<StepStatus, string> = {
  pending: 'Waiting',
  active: 'In progress',
  done: 'Done',
  error: 'Failed',
};
const COMPLETE_DELAY_MS = 400;

function StatusDisc({ status }: { status: StepStatus }) {
  return (
    <span className={`status-disc is-${status}`} role="img" aria-label={STATUS_NAMES[status]}>
      {status === 'active' && <span className="status-disc-dot" />}
      {status === 'done' && <CheckIcon size={14} strokeWidth={2.6} />}
      {status === 'error' && <CrossIcon size={13} strokeWidth={2.6} />}
    </span>
  );
}

/**
 * First-run setup: installs and starts the local engine, then pulls the two
 * models, strictly one after the other, listening to each step's progress
 * event only during that step.
 */
export function SetupScreen({ onComplete, onSkip }: { onComplete(): void; onSkip(): void }) {
  const facade = useFacade();
  const [engineStep, setEngineStep] = useState<StepStatus>('pending');
  const [modelStep, setModelStep] = useState<StepStatus>('pending');
  const [engineProgress, setEngineProgress] = useState<DownloadProgress>({
    stage: 'downloading',
    downloaded: 0,
    total: 0,
  });
  const [pulls, setPulls] = useState<PullProgress[]>([]);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const startedOnce = useRef(false);

  const run = useCallback(async () => {
    setError(null);
    setEngineStep('active');
    setModelStep('pending');
    setPulls([]);

    let unlisten = facade.onEngineProgress(setEngineProgress);
    try {
      await facade.runEngineSetup();
    } catch (failure) {
      unlisten();
      setEngineStep('error');
      setError(errorSentence(failure));
      return;
    }
    unlisten();
    setEngineStep('done');
    setModelStep('active');

    unlisten = facade.onModelPullProgress((payload) => setPulls((lines) => withPull(lines, payload)));
    try {
      await facade.pullModels();
    } catch (failure) {
      unlisten();
      setModelStep('error');
      setError(errorSentence(failure));
      return;
    }
    unlisten();
    setModelStep('done');
    setTimeout(() => {
      if (mounted.current) onComplete();
    }, COMPLETE_DELAY_MS);
  }, [facade, onComplete]);

  useEffect(() => {
    mounted.current = true;
    if (!startedOnce.current) {
      startedOnce.current = true;
      void run();
    }
    return () => {
      mounted.current = false;
    };
  }, [run]);

  const showBytes =
    engineStep !== 'done' && engineProgress.stage === 'downloading' && engineProgress.total > 0;

  return (
    <main className="setup-screen">
      <div className="setup-column">
        <div className="brand-tile" aria-hidden="true">
          <BrandMark size={30} />
        </div>
        <h1 className="setup-title">Setting up your private AI</h1>
        <p className="setup-intro">
          One-time setup, entirely on this device. Nothing here touches the network except downloading these two
          files from their official sources.
        </p>

        <ol className="setup-card">
          <li className="setup-step">
            <StatusDisc status={engineStep} />
            <div className="setup-step-body">
              <div className="setup-step-line">
                <span className="setup-step-label">
                  {engineStep === 'done' ? 'Local AI engine ready' : STAGE_LABELS[engineProgress.stage]}
                </span>
                {showBytes && (
                  <span className="setup-bytes">
                    {formatBytes(engineProgress.downloaded)} / {formatBytes(engineProgress.total)}
                  </span>
                )}
              </div>
              {/* The bar's room is kept when it is not shown, so the card never changes height. */}
              <div className="setup-bar-slot">
                {engineStep === 'active' && (
                  <ProgressBar fraction={engineFraction(engineProgress)} label="Engine setup progress" />
                )}
              </div>
            </div>
          </li>
          <li className="setup-step">
            <StatusDisc status={modelStep} />
            <div className="setup-step-body">
              <div className="setup-step-line">
                <span className="setup-step-label">
                  {modelStep === 'done' ? 'Models ready' : 'Downloading language models'}
                </span>
              </div>
              {/* Room for the two models' lines from the start. */}
              <div className="setup-models">
                {modelStep === 'active' && pulls.length === 0 && <p className="setup-hint">Starting download…</p>}
                {pulls.map((line) => (
                  <div key={line.model} className="setup-model">
                    <div className="setup-step-line">
                      <span className="setup-model-name" title={line.model}>
                        {line.model}
                      </span>
                      {line.total > 0 && (
                        <span className="setup-bytes">
                          {formatBytes(line.completed)} / {formatBytes(line.total)}
                        </span>
                      )}
                    </div>
                    <ProgressBar
                      fraction={line.total > 0 ? line.completed / line.total : 0}
                      label={`Download of ${line.model}`}
                    />
                  </div>
                ))}
              </div>
            </div>
          </li>
        </ol>

        {error !== null && (
          <div className="setup-error" role="alert">
            <p className="setup-error-title">Setup failed</p>
            <p className="setup-error-sentence">{error}</p>
            <button type="button" className="btn btn-danger-solid" onClick={() => void run()}>
              Retry
            </button>
          </div>
        )}

        <button type="button" className="link-button" onClick={onSkip}>
          Skip — I'll use Cloud assist instead
        </button>
      </div>
    </main>
  );
}
