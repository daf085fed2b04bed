import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { errorSentence } from '../facade';
import { useFacade } from '../facadeContext';
import { formatLongDateTime } from '../format';
import {
  EMPTY_KEY_FIELDS,
  PROVIDERS,
  canTestKey,
  keyPlaceholder,
  languageOptions,
  languagesToggled,
  modelOptions,
  providerFor,
  saveInput,
  type KeyFields,
  type ProviderId,
} from '../settingsForm';
import type { AppSettings, OcrLanguage, TestResult } from '../types';
import { APP_VERSION } from '../version';
import { BackupSection } from './BackupSection';
import { CheckIcon, CrossIcon } from './Icons';
import { Overlay } from './Overlay';

const DEFAULT_ENGINE_URL = 'http://127.0.0.1:11434';
const CLOUD_NOTICE =
  'With Cloud assist ON and the in-chat toggle enabled, retrieved document excerpts and your question are sent to the selected provider to generate the answer. Retrieval and indexing always stay local.';
const PRIVACY_POINTS = [
  'Documents, index, and conversations are stored only on this device.',
  'Zero telemetry — Brevanto sends no analytics or usage data anywhere.',
  'In local mode the only network traffic is to your own Ollama server.',
  'Cloud assist requires this setting AND the per-conversation toggle.',
];

type EngineField = 'ollamaUrl' | 'genModel' | 'embedModel';

const LANGUAGES_INSTALL_HINT =
  "More languages can be installed with the system's package manager (the tesseract-ocr-LANG packages, such as tesseract-ocr-deu for German); they appear here after Brevanto is restarted.";
const LAST_LANGUAGE_HINT = 'At least one language stays chosen: scanned pages are read in it.';

/** The installed recognition languages, loaded at each opening: null while on their way. */
type InstalledLanguages = { list: OcrLanguage[] } | { failure: string } | null;

/**
 * The recognition languages as checkboxes. The last chosen one cannot be
 * unchosen: the attempt leaves it checked and says why.
 */
function LanguagesSection({
  installed,
  chosen,
  onChange,
}: {
  installed: InstalledLanguages;
  chosen: string[];
  onChange(next: string[]): void;
}) {
  const [refused, setRefused] = useState(false);
  const hintId = useId();
  const toggle = (code: string, on: boolean) => {
    const next = languagesToggled(chosen, code, on);
    setRefused(next === null);
    if (next) onChange(next);
  };
  let body: ReactNode;
  if (installed === null) body = <p className="languages-status">Looking for installed languages…</p>;
  else if ('failure' in installed) body = <p className="languages-status is-bad">{installed.failure}</p>;
  else {
    body = (
      <fieldset className="language-choice">
        <legend className="field-label">Languages</legend>
        {languageOptions(installed.list, chosen).map((option) => (
          <label key={option.code} className={`language-option${option.chosen ? ' is-chosen' : ''}`}>
            <input
              type="checkbox"
              value={option.code}
              checked={option.chosen}
              aria-describedby={refused ? hintId : undefined}
              onChange={(event) => toggle(option.code, event.target.checked)}
            />
            <span>{option.label}</span>
          </label>
        ))}
      </fieldset>
    );
  }
  return (
    <Section title="Reading scanned documents" subtitle="Scanned pages and images are read on this device, in the languages chosen here.">
      {body}
      <p id={hintId} className="language-rule" role="status">
        {refused ? LAST_LANGUAGE_HINT : ''}
      </p>
      <p className="key-note">{LANGUAGES_INSTALL_HINT}</p>
    </Section>
  );
}

/**
 * A connection test and its result line. A result that arrives after the line
 * was cleared (the dialog reopened, another provider chosen) is dropped. A
 * test that could not be made at all shows its sentence as a failed result.
 */
function useTestLine() {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const serial = useRef(0);
  const clear = useCallback(() => {
    serial.current++;
    setResult(null);
  }, []);
  const run = (call: () => Promise<TestResult>) => {
    const mine = ++serial.current;
    setRunning(true);
    setResult(null);
    call()
      .then(
        (answer) => {
          if (mine === serial.current) setResult(answer);
        },
        (failure: unknown) => {
          if (mine === serial.current) setResult({ ok: false, detail: errorSentence(failure) });
        },
      )
      .finally(() => setRunning(false));
  };
  return { running, result, clear, run };
}

function ResultLine({ running, result }: { running: boolean; result: TestResult | null }) {
  return (
    <div className="test-line-slot" aria-live="polite">
      {running ? (
        <p className="test-line is-running">Testing…</p>
      ) : result ? (
        <p className={`test-line ${result.ok ? 'is-ok' : 'is-bad'}`}>
          {result.ok ? <CheckIcon size={14} strokeWidth={2.4} /> : <CrossIcon size={14} strokeWidth={2.4} />}
          <span>{result.detail}</span>
        </p>
      ) : null}
    </div>
  );
}

function Section({
  title,
  subtitle,
  aside,
  children,
}: {
  title: string;
  subtitle?: string;
  aside?: ReactNode;
  children?: ReactNode;
}) {
  const id = useId();
  return (
    <section className="settings-section" aria-labelledby={id}>
      <div className="settings-section-head">
        <div>
          <h3 id={id} className="settings-section-title">
            {title}
          </h3>
          {subtitle && <p className="settings-section-subtitle">{subtitle}</p>}
        </div>
        {aside}
      </div>
      {children}
    </section>
  );
}

/**
 * The settings dialog: the firm logo, the local engine, cloud assist with its
 * provider, key and model, and the privacy summary. It edits a working copy
 * loaded at each opening; only "Save settings" writes it back.
 */
export function SettingsDialog({
  open,
  onClose,
  onSettingsChanged,
  onUnavailable,
  onRestored,
}: {
  open: boolean;
  onClose(): void;
  /** A record the core returned (save or logo); the page takes it as its settings. */
  onSettingsChanged(settings: AppSettings): void;
  /** The settings could not be loaded; the page closes the dialog and says why. */
  onUnavailable(sentence: string): void;
  /** A backup replaced the database; the page reloads its lists and settings. */
  onRestored(): void;
}) {
  const facade = useFacade();
  const [copy, setCopy] = useState<AppSettings | null>(null);
  // The record the working copy started from: a save sends the languages only when they changed.
  const [loaded, setLoaded] = useState<AppSettings | null>(null);
  const [languages, setLanguages] = useState<InstalledLanguages>(null);
  const [keys, setKeys] = useState<KeyFields>(EMPTY_KEY_FIELDS);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [logoBusy, setLogoBusy] = useState(false);
  const [logoError, setLogoError] = useState<string | null>(null);
  const engineTest = useTestLine();
  const keyTest = useTestLine();
  const loadSerial = useRef(0);
  const languagesSerial = useRef(0);
  const ids = { url: useId(), gen: useId(), embed: useId(), key: useId(), keyNote: useId(), model: useId() };

  const unavailable = useRef(onUnavailable);
  unavailable.current = onUnavailable;

  const startFrom = useCallback((settings: AppSettings) => {
    setCopy(settings);
    setLoaded(settings);
  }, []);

  const clearEngineTest = engineTest.clear;
  const clearKeyTest = keyTest.clear;
  useEffect(() => {
    if (!open) return;
    const serial = ++loadSerial.current;
    setKeys(EMPTY_KEY_FIELDS);
    setSaveError(null);
    clearEngineTest();
    clearKeyTest();
    setLanguages(null);
    facade.getSettings().then(
      (settings) => {
        if (serial === loadSerial.current) startFrom(settings);
      },
      (failure: unknown) => {
        if (serial === loadSerial.current) unavailable.current(errorSentence(failure));
      },
    );
    // The installed languages belong to the machine: a logo change or a restore does not make this answer stale.
    const languagesLoad = ++languagesSerial.current;
    facade.ocrLanguages().then(
      (list) => {
        if (languagesLoad === languagesSerial.current) setLanguages({ list });
      },
      (failure: unknown) => {
        if (languagesLoad === languagesSerial.current) setLanguages({ failure: errorSentence(failure) });
      },
    );
  }, [open, facade, clearEngineTest, clearKeyTest, startFrom]);

  // Nothing is drawn until the first copy arrives; Escape still closes the
  // dialog meanwhile.
  const waiting = open && copy === null;
  useEffect(() => {
    if (!waiting) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [waiting, onClose]);

  if (!open || copy === null) return null;

  const provider = providerFor(copy.cloudProvider);
  const keyField = keys[provider.id];
  const keySaved = copy[provider.hasKey];

  const edit = (change: Partial<AppSettings>) => setCopy((c) => (c ? { ...c, ...change } : c));
  const editKey = (id: ProviderId, text: string, remove: boolean) => setKeys((k) => ({ ...k, [id]: { text, remove } }));
  const chooseProvider = (id: ProviderId) => {
    edit({ cloudProvider: id });
    keyTest.clear();
  };

  // The record a logo action returns replaces the page's settings and the
  // working copy, unsaved edits included.
  const logoAction = (call: () => Promise<AppSettings | null>) => {
    setLogoBusy(true);
    setLogoError(null);
    call()
      .then(
        (settings) => {
          if (!settings) return;
          loadSerial.current++;
          startFrom(settings);
          onSettingsChanged(settings);
        },
        (failure: unknown) => setLogoError(errorSentence(failure)),
      )
      .finally(() => setLogoBusy(false));
  };

  // The restored database brings its own settings: they replace the working copy.
  const restored = () => {
    const serial = ++loadSerial.current;
    facade.getSettings().then(
      (settings) => {
        if (serial === loadSerial.current) startFrom(settings);
      },
      () => {},  // the page's own reload reports a failure
    );
    onRestored();
  };

  const save = () => {
    setSaveError(null);
    setSaving(true);
    facade
      .saveSettings(saveInput(copy, keys, loaded ?? undefined))
      .then(
        (settings) => {
          onSettingsChanged(settings);
          onClose();
        },
        (failure: unknown) => setSaveError(errorSentence(failure)),
      )
      .finally(() => setSaving(false));
  };

  const resetDate = formatLongDateTime(copy.logoResetAt);
  const engineField = (field: EngineField, id: string, label: string, placeholder: string) => (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="text-field"
        type="text"
        spellCheck={false}
        autoComplete="off"
        value={copy[field]}
        placeholder={placeholder}
        onChange={(event) => edit({ [field]: event.target.value })}
      />
    </div>
  );

  return (
    <Overlay className="dialog settings-dialog" labelledBy="settings-title" returnFocus=".sidebar-settings" onClose={onClose}>
      <header className="dialog-header">
        <h2 id="settings-title" className="dialog-title">
          Settings
        </h2>
        <button type="button" className="dialog-close" aria-label="Close settings" onClick={onClose}>
          <CrossIcon size={18} />
        </button>
      </header>

      <div className="dialog-body settings-body">
        <Section title="Branding" subtitle="Optional firm logo shown on exported PDF letterheads.">
          <div className="card logo-card">
            {copy.hasLogo ? (
              <>
                <p className="logo-status">{copy.logoFilename || 'Logo'} uploaded</p>
                <div className="logo-actions">
                  <button type="button" className="btn btn-secondary" disabled={logoBusy} onClick={() => logoAction(() => facade.pickLogo())}>
                    Replace
                  </button>
                  <button type="button" className="btn btn-secondary is-danger" disabled={logoBusy} onClick={() => logoAction(() => facade.resetLogo())}>
                    Reset
                  </button>
                </div>
              </>
            ) : (
              <>
                <p className="logo-status is-muted">{resetDate ? `Logo removed on ${resetDate}.` : 'No logo set.'}</p>
                <button type="button" className="btn btn-secondary" disabled={logoBusy} onClick={() => logoAction(() => facade.pickLogo())}>
                  {logoBusy ? 'Uploading…' : 'Upload logo'}
                </button>
              </>
            )}
          </div>
          {logoError && (
            <p className="logo-error" role="alert">
              {logoError}
            </p>
          )}
        </Section>

        <Section title="Local AI" subtitle="On-device engine.">
          {engineField('ollamaUrl', ids.url, 'Ollama server URL', DEFAULT_ENGINE_URL)}
          <div className="field-row">
            {engineField('genModel', ids.gen, 'Answer model', 'qwen3:8b')}
            {engineField('embedModel', ids.embed, 'Embedding model', 'nomic-embed-text')}
          </div>
          <div className="test-row">
            <button
              type="button"
              className="btn btn-secondary"
              disabled={engineTest.running}
              onClick={() => engineTest.run(() => facade.testEngine())}
            >
              Test connection
            </button>
          </div>
          <ResultLine running={engineTest.running} result={engineTest.result} />
        </Section>

        <Section
          title="Cloud assist"
          subtitle="Optional. Bring your own API key. Off by default."
          aside={
            <button
              type="button"
              role="switch"
              aria-checked={copy.cloudEnabled}
              aria-label="Enable cloud assist"
              className={`switch${copy.cloudEnabled ? ' is-on' : ''}`}
              onClick={() => edit({ cloudEnabled: !copy.cloudEnabled })}
            >
              <span className="switch-knob" aria-hidden="true" />
            </button>
          }
        >
          {copy.cloudEnabled && (
            <div className="cloud-settings">
              <p className="notice is-amber">{CLOUD_NOTICE}</p>

              <div className="field">
                <span className="field-label">Provider</span>
                <div className="provider-choice" role="radiogroup" aria-label="Cloud provider">
                  {PROVIDERS.map((p) => (
                    <label key={p.id} className={`provider-option${p.id === provider.id ? ' is-chosen' : ''}`}>
                      <input
                        type="radio"
                        name="cloud-provider"
                        value={p.id}
                        checked={p.id === provider.id}
                        onChange={() => chooseProvider(p.id)}
                      />
                      <span>{p.name}</span>
                      {copy[p.hasKey] && <span className="key-dot" role="img" aria-label="key saved" title="key saved" />}
                    </label>
                  ))}
                </div>
              </div>

              <div className="field">
                <label className="field-label" htmlFor={ids.key}>
                  {provider.name} API key
                </label>
                <input
                  id={ids.key}
                  className="text-field"
                  type="password"
                  autoComplete="off"
                  spellCheck={false}
                  aria-describedby={ids.keyNote}
                  value={keyField.text}
                  placeholder={keyPlaceholder(provider, copy, keyField)}
                  onChange={(event) => editKey(provider.id, event.target.value, false)}
                />
                <div className="key-note-row">
                  <p id={ids.keyNote} className="key-note">
                    Stored in your system keychain on this device, never synced.
                  </p>
                  {keySaved && !keyField.remove && (
                    <button type="button" className="text-button is-danger" onClick={() => editKey(provider.id, '', true)}>
                      Remove key
                    </button>
                  )}
                  {keySaved && keyField.remove && <span className="key-removal">Key will be removed on save</span>}
                </div>
              </div>

              <div className="field">
                <label className="field-label" htmlFor={ids.model}>
                  Model
                </label>
                <select
                  id={ids.model}
                  className="text-field select-field"
                  value={copy[provider.modelSetting]}
                  onChange={(event) => edit({ [provider.modelSetting]: event.target.value })}
                >
                  {modelOptions(provider, copy[provider.modelSetting]).map((m) => (
                    <option key={m.id} value={m.id}>
                      {m.label}
                    </option>
                  ))}
                </select>
              </div>

              <div className="test-row">
                <button
                  type="button"
                  className="btn btn-secondary"
                  disabled={keyTest.running || !canTestKey(provider, copy, keyField)}
                  onClick={() => {
                    const typed = keyField.text.trim();
                    keyTest.run(() => facade.testCloudKey(provider.id, typed === '' ? null : typed));
                  }}
                >
                  Test API key
                </button>
              </div>
              <ResultLine running={keyTest.running} result={keyTest.result} />
            </div>
          )}
        </Section>

        <Section title="Privacy">
          <ul className="privacy-list">
            {PRIVACY_POINTS.map((point) => (
              <li key={point}>
                <CheckIcon size={15} strokeWidth={2.2} className="privacy-check" />
                <span>{point}</span>
              </li>
            ))}
          </ul>
        </Section>

        <Section
          title="Backup"
          subtitle="An encrypted copy of every matter, document index, conversation, audit entry and setting, with the logo. API keys are not included."
        >
          <BackupSection onRestored={restored} />
        </Section>

        <LanguagesSection installed={languages} chosen={copy.ocrLanguages} onChange={(ocrLanguages) => edit({ ocrLanguages })} />
      </div>

      <footer className="dialog-footer">
        {saveError ? (
          <p className="footer-error" role="alert" title={saveError}>
            {saveError}
          </p>
        ) : (
          <p className="footer-version">
            Brevanto {copy?.version ?? APP_VERSION}
            {facade.preview && ' — preview build'}
          </p>
        )}
        <div className="footer-actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
            {saving ? 'Saving…' : 'Save settings'}
          </button>
        </div>
      </footer>
    </Overlay>
  );
}
