/** The start-up face: a turning ring, centred. */
export function StartupSpinner() {
  return (
    <div className="center-screen" role="status" aria-live="polite">
      <span className="startup-spinner" aria-hidden="true" />
      <span className="visually-hidden">Starting Brevanto…</span>
    </div>
  );
}
