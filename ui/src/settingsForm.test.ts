import { describe, expect, it } from 'vitest';
import {
  EMPTY_KEY_FIELDS,
  PROVIDERS,
  canTestKey,
  keyEntry,
  keyPlaceholder,
  languageOptions,
  languagesToggled,
  modelOptions,
  providerFor,
  saveInput,
  type KeyFields,
} from './settingsForm';
import { settingsWith } from './testing/fixtures';
import type { AppSettings } from './types';

const stored: AppSettings = settingsWith({
  ollamaUrl: ' http://127.0.0.1:11434 ',
  cloudEnabled: true,
  cloudProvider: 'openai',
  openaiModel: 'gpt-5-mini',
  hasClaudeKey: true,
  claudeKeyHint: '…7f3a',
});

describe('keyEntry', () => {
  it.each([
    ['an untouched field is left out', { text: '', remove: false }, undefined],
    ['blanks are left out', { text: '  \t ', remove: false }, undefined],
    ['a typed key is sent trimmed', { text: '  sk-ant-123  ', remove: false }, 'sk-ant-123'],
    ['the remove-mark sends the empty text', { text: '', remove: true }, ''],
    ['the remove-mark wins over text', { text: 'sk-new', remove: true }, ''],
  ])('%s', (_, field, entry) => {
    expect(keyEntry(field)).toBe(entry);
  });
});

describe('saveInput', () => {
  const fields = (over: Partial<KeyFields>): KeyFields => ({ ...EMPTY_KEY_FIELDS, ...over });
  const base = {
    ollamaUrl: ' http://127.0.0.1:11434 ',
    genModel: 'qwen3:8b',
    embedModel: 'nomic-embed-text',
    cloudEnabled: true,
    cloudProvider: 'openai',
    claudeModel: 'claude-opus-4-8',
    openaiModel: 'gpt-5-mini',
    googleModel: 'gemini-2.5-pro',
  };

  it.each([
    ['untouched key fields send no key entries', fields({}), base],
    ['a typed key for one provider', fields({ openai: { text: ' sk-live ', remove: false } }), { ...base, openaiApiKey: 'sk-live' }],
    ['a removed key sends the empty text', fields({ anthropic: { text: '', remove: true } }), { ...base, claudeApiKey: '' }],
    [
      'each provider keeps its own field',
      fields({ anthropic: { text: 'sk-ant-x', remove: false }, google: { text: 'AIza-y', remove: false } }),
      { ...base, claudeApiKey: 'sk-ant-x', googleApiKey: 'AIza-y' },
    ],
  ])('%s', (_, keys, input) => {
    const sent = saveInput(stored, keys);
    expect(sent).toEqual(input);
    // Left out means absent, not undefined-valued: the JSON must not carry the key.
    expect(Object.keys(JSON.parse(JSON.stringify(sent)))).toEqual(Object.keys(input));
  });

  it.each([
    ['unchanged languages are left out (the core keeps its list)', ['eng', 'deu'], undefined],
    ['changed languages are sent in their order', ['deu', 'eng'], ['deu', 'eng']],
    ['one more language', ['eng', 'deu', 'fra'], ['eng', 'deu', 'fra']],
  ])('%s', (_, languages, sent) => {
    const loaded = settingsWith({ ocrLanguages: ['eng', 'deu'] });
    expect(saveInput({ ...loaded, ocrLanguages: languages }, EMPTY_KEY_FIELDS, loaded).ocrLanguages).toEqual(sent);
  });

  it('sends text fields as typed, and never the flags or hints of the record', () => {
    const sent = saveInput({ ...stored, genModel: '  llama3  ' }, EMPTY_KEY_FIELDS);
    expect(sent.genModel).toBe('  llama3  ');
    expect(sent.ollamaUrl).toBe(' http://127.0.0.1:11434 ');
    expect(Object.keys(sent)).not.toContain('hasClaudeKey');
    expect(Object.keys(sent)).not.toContain('claudeKeyHint');
    expect(Object.keys(sent)).not.toContain('hasLogo');
  });
});

describe('the key field', () => {
  const claude = providerFor('anthropic');
  const openai = providerFor('openai');
  const idle = { text: '', remove: false };
  it.each([
    ['a saved key shows its hint', claude, idle, 'Saved (…7f3a) — enter a new key to replace'],
    ['a key marked for removal shows the format', claude, { text: '', remove: true }, 'sk-ant-…'],
    ['no saved key shows the format', openai, idle, 'sk-…'],
    ['Google keys', providerFor('google'), idle, 'AIza…'],
  ])('placeholder: %s', (_, provider, field, placeholder) => {
    expect(keyPlaceholder(provider, stored, field)).toBe(placeholder);
  });

  it.each([
    ['blank field with a saved key tests the saved key', claude, idle, true],
    ['blank field and no saved key', openai, idle, false],
    ['blanks only and no saved key', openai, { text: '   ', remove: false }, false],
    ['a typed key', openai, { text: 'sk-1', remove: false }, true],
  ])('test button: %s → %s', (_, provider, field, enabled) => {
    expect(canTestKey(provider, stored, field)).toBe(enabled);
  });
});

describe('providers', () => {
  it.each([
    ['anthropic', 'Claude', 'claudeModel'],
    ['openai', 'OpenAI', 'openaiModel'],
    ['google', 'Google', 'googleModel'],
    ['mistral', 'Claude', 'claudeModel'],
    ['', 'Claude', 'claudeModel'],
  ])('%j shows as %s with %s', (id, name, setting) => {
    expect(providerFor(id)).toMatchObject({ name, modelSetting: setting });
  });

  it('offers the models in order, plus a stored model outside the list', () => {
    const claude = providerFor('anthropic');
    expect(modelOptions(claude, 'claude-sonnet-5').map((m) => m.id)).toEqual([
      'claude-opus-4-8',
      'claude-sonnet-5',
      'claude-haiku-4-5',
    ]);
    expect(modelOptions(claude, 'claude-legacy').map((m) => m.id)).toEqual([
      'claude-opus-4-8',
      'claude-sonnet-5',
      'claude-haiku-4-5',
      'claude-legacy',
    ]);
    expect(PROVIDERS.map((p) => p.models.length)).toEqual([3, 2, 2]);
  });
});

describe('recognition languages', () => {
  const installed = [
    { code: 'spa', name: 'Spanish' },
    { code: 'deu', name: 'German' },
    { code: 'eng', name: 'English' },
    { code: 'fra', name: 'French' },
  ];
  it('offers English first, the others by name, then a chosen language no longer installed', () => {
    expect(languageOptions(installed, ['fra', 'eng', 'lat']).map((o) => [o.code, o.label, o.chosen])).toEqual([
      ['eng', 'English', true],
      ['fra', 'French', true],
      ['deu', 'German', false],
      ['spa', 'Spanish', false],
      ['lat', 'lat (not installed)', true],
    ]);
  });

  it.each([
    ['choosing one adds it last', ['eng'], 'deu', true, ['eng', 'deu']],
    ['choosing a chosen one changes nothing', ['eng', 'deu'], 'deu', true, ['eng', 'deu']],
    ['unchoosing keeps the others in order', ['fra', 'eng', 'deu'], 'eng', false, ['fra', 'deu']],
    ['English may go while another stays', ['eng', 'deu'], 'eng', false, ['deu']],
    ['the last one cannot go', ['deu'], 'deu', false, null],
  ] as const)('%s', (_, chosen, code, on, next) => {
    expect(languagesToggled(chosen, code, on)).toEqual(next);
  });
});
