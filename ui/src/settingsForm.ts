import type { AppSettings, OcrLanguage, SaveSettingsInput } from './types';

// The settings dialog's rules that do not need a screen: the cloud providers
// it offers, what a save sends for each API key, the key field's texts, and
// the languages scanned pages are read in.

export type ProviderId = 'anthropic' | 'openai' | 'google';

export interface ProviderModel {
  id: string;
  label: string;
}

export interface Provider {
  id: ProviderId;
  name: string;
  models: ProviderModel[];
  /** The setting that holds this provider's model. */
  modelSetting: 'claudeModel' | 'openaiModel' | 'googleModel';
  /** The save input's entry for this provider's key. */
  keyInput: 'claudeApiKey' | 'openaiApiKey' | 'googleApiKey';
  hasKey: 'hasClaudeKey' | 'hasOpenaiKey' | 'hasGoogleKey';
  keyHint: 'claudeKeyHint' | 'openaiKeyHint' | 'googleKeyHint';
  /** The usual start of this provider's keys, shown while no key is saved. */
  keyFormat: string;
}

export const PROVIDERS: readonly Provider[] = [
  {
    id: 'anthropic',
    name: 'Claude',
    models: [
      { id: 'claude-opus-4-8', label: 'Claude Opus 4.8 — most capable' },
      { id: 'claude-sonnet-5', label: 'Claude Sonnet 5 — balanced' },
      { id: 'claude-haiku-4-5', label: 'Claude Haiku 4.5 — fastest, lowest cost' },
    ],
    modelSetting: 'claudeModel',
    keyInput: 'claudeApiKey',
    hasKey: 'hasClaudeKey',
    keyHint: 'claudeKeyHint',
    keyFormat: 'sk-ant-…',
  },
  {
    id: 'openai',
    name: 'OpenAI',
    models: [
      { id: 'gpt-5', label: 'GPT-5 — most capable' },
      { id: 'gpt-5-mini', label: 'GPT-5 mini — faster, lower cost' },
    ],
    modelSetting: 'openaiModel',
    keyInput: 'openaiApiKey',
    hasKey: 'hasOpenaiKey',
    keyHint: 'openaiKeyHint',
    keyFormat: 'sk-…',
  },
  {
    id: 'google',
    name: 'Google',
    models: [
      { id: 'gemini-2.5-pro', label: 'Gemini 2.5 Pro — most capable' },
      { id: 'gemini-2.5-flash', label: 'Gemini 2.5 Flash — faster, lower cost' },
    ],
    modelSetting: 'googleModel',
    keyInput: 'googleApiKey',
    hasKey: 'hasGoogleKey',
    keyHint: 'googleKeyHint',
    keyFormat: 'AIza…',
  },
];

const FIRST_PROVIDER = PROVIDERS[0] as Provider;

/** The provider the dialog shows for a stored id; an id outside the table shows as the first. */
export function providerFor(id: string): Provider {
  return PROVIDERS.find((p) => p.id === id) ?? FIRST_PROVIDER;
}

/**
 * The models to offer for a provider. A stored model outside the list is
 * offered too, after the list, so the selection shows what is really stored.
 */
export function modelOptions(provider: Provider, stored: string): ProviderModel[] {
  if (provider.models.some((m) => m.id === stored)) return provider.models;
  return [...provider.models, { id: stored, label: stored === '' ? '(none)' : stored }];
}

/** One provider's API key field: the typed text and the mark that removes the saved key. */
export interface KeyField {
  text: string;
  remove: boolean;
}

export type KeyFields = Record<ProviderId, KeyField>;

export const EMPTY_KEY_FIELDS: KeyFields = {
  anthropic: { text: '', remove: false },
  openai: { text: '', remove: false },
  google: { text: '', remove: false },
};

/** What a save sends for one key: "" to remove it, the trimmed text, or nothing (keep the stored key). */
export function keyEntry(field: KeyField): string | undefined {
  if (field.remove) return '';
  const trimmed = field.text.trim();
  return trimmed === '' ? undefined : trimmed;
}

/**
 * The save input: the working copy's fields as typed, plus each key that
 * changes, plus the recognition languages when they differ from `loaded`
 * (left out, the core keeps its list, even one naming a language since
 * uninstalled).
 */
export function saveInput(copy: AppSettings, keys: KeyFields, loaded?: AppSettings): SaveSettingsInput {
  const input: SaveSettingsInput = {
    ollamaUrl: copy.ollamaUrl,
    genModel: copy.genModel,
    embedModel: copy.embedModel,
    cloudEnabled: copy.cloudEnabled,
    cloudProvider: copy.cloudProvider,
    claudeModel: copy.claudeModel,
    openaiModel: copy.openaiModel,
    googleModel: copy.googleModel,
  };
  for (const provider of PROVIDERS) {
    const entry = keyEntry(keys[provider.id]);
    if (entry !== undefined) input[provider.keyInput] = entry;
  }
  if (loaded && JSON.stringify(copy.ocrLanguages) !== JSON.stringify(loaded.ocrLanguages)) input.ocrLanguages = [...copy.ocrLanguages];
  return input;
}

/** Placeholder of the key field: the saved key's hint, unless it is marked for removal. */
export function keyPlaceholder(provider: Provider, settings: AppSettings, field: KeyField): string {
  if (settings[provider.hasKey] && !field.remove) {
    return `Saved (${settings[provider.keyHint]}) — enter a new key to replace`;
  }
  return provider.keyFormat;
}

/** "Test API key" needs a typed key or a saved one. */
export function canTestKey(provider: Provider, settings: AppSettings, field: KeyField): boolean {
  return field.text.trim() !== '' || settings[provider.hasKey];
}

/** The language scanned pages are read in when nothing else is chosen; listed first. */
export const DEFAULT_OCR_LANGUAGE = 'eng';

/** One recognition language's checkbox. */
export interface LanguageOption {
  code: string;
  label: string;
  chosen: boolean;
}

/**
 * The checkboxes: the installed languages, English first and the rest by
 * name, then any chosen language that is no longer installed (so it can be
 * unchosen).
 */
export function languageOptions(installed: readonly OcrLanguage[], chosen: readonly string[]): LanguageOption[] {
  const sorted = [...installed].sort((a, b) => {
    if ((a.code === DEFAULT_OCR_LANGUAGE) !== (b.code === DEFAULT_OCR_LANGUAGE)) return a.code === DEFAULT_OCR_LANGUAGE ? -1 : 1;
    return a.name.localeCompare(b.name, 'en') || a.code.localeCompare(b.code, 'en');
  });
  const known = new Set(installed.map((l) => l.code));
  return [
    ...sorted.map((l) => ({ code: l.code, label: l.name, chosen: chosen.includes(l.code) })),
    ...chosen.filter((code) => !known.has(code)).map((code) => ({ code, label: `${code} (not installed)`, chosen: true })),
  ];
}

/**
 * The chosen languages after a box was switched: a newly chosen language goes
 * last, the order of the others stays. Unchoosing the last one is refused
 * (null): pages must be read in some language.
 */
export function languagesToggled(chosen: readonly string[], code: string, on: boolean): string[] | null {
  if (on) return chosen.includes(code) ? [...chosen] : [...chosen, code];
  const left = chosen.filter((c) => c !== code);
  return left.length === 0 ? null : left;
}
