import { BrandMark } from './BrandMark';

/** Shown instead of the spinner when a start-up call failed. */
export function StartupError({ sentence, onRetry }: { sentence: string; onRetry: () => void }) {
  return (
    <main className="center-screen">
      <div className="startup-error" role="alert">
        <div className="brand-tile" aria-hidden="true">
          <BrandMark size={30} />
        </div>
        <h1 className="startup-error-title">Brevanto could not start</h1>
        <p className="startup-error-sentence">{sentence}</p>
        <button type="button" className="btn btn-primary" onClick={onRetry} autoFocus>
          Retry
        </button>
      </div>
    </main>
  );
}
