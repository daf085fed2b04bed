import { describe, expect, it } from 'vitest';
import { CommandError, errorSentence, exportStem } from './facade';

describe('exportStem', () => {
  it.each([
    ['Acme — Series A', 'Acme_Series_A'],
    ['!!!', '_'],
    ['', 'matter'],
    ['Johnson v. Meridian', 'Johnson_v_Meridian'],
    ['keep_these-as-is_42', 'keep_these-as-is_42'],
    ['  leading and trailing  ', '_leading_and_trailing_'],
    ['Müller & Söhne', 'M_ller_S_hne'],
    ['Estate 📜 files', 'Estate_files'],
  ])('%j proposes %j', (name, stem) => {
    expect(exportStem(name)).toBe(stem);
  });
});

describe('errorSentence', () => {
  it.each([
    ['a plain string from the bridge', 'That document no longer exists.', 'That document no longer exists.'],
    ['an Error', new Error('disk full'), 'disk full'],
    ['a CommandError', new CommandError('poisoned lock: another task failed inside'), 'poisoned lock: another task failed inside'],
    ['anything else', 42, '42'],
  ])('takes the sentence from %s', (_, failure, sentence) => {
    expect(errorSentence(failure)).toBe(sentence);
  });
});
