import { describe, expect, it } from 'vitest';
import {
  characterCount,
  exportProblem,
  fileName,
  passphraseStrength,
  progressFraction,
  progressText,
} from './backupForm';

describe('backup passphrase', () => {
  it.each([
    ['', 'short'],
    ['elevenchars', 'short'],
    ['ÄÖÜäöüßéèêë', 'short'], // 11 characters in 22 bytes: counted as the core counts
    ['aaaaaaaaaaaaaaaa', 'weak'],
    ['abcdefghijkl', 'weak'],
    ['Tr0ub4dor&3x', 'fair'],
    ['correct horse battery staple', 'strong'],
    ['Gl4cier-Maple_Otter#91', 'strong'],
  ])('%j is %s', (passphrase, strength) => {
    expect(passphraseStrength(passphrase).strength).toBe(strength);
  });

  it('counts characters, not UTF-16 units', () => {
    expect(characterCount('😀😀😀')).toBe(3);
  });

  it('offers saving only for a long enough passphrase typed twice the same', () => {
    expect(exportProblem('short', 'short')).toBe('Use at least 12 characters.');
    expect(exportProblem('long enough phrase', 'long enough phrasE')).toBe('The two passphrases are not the same.');
    expect(exportProblem('long enough phrase', 'long enough phrase')).toBeNull();
  });
});

describe('backup progress', () => {
  it('shows bytes while writing or restoring and no measure while checking', () => {
    expect(progressText(null, false)).toBe('Writing backup…');
    expect(progressText({ stage: 'writing', done: 12_000_000, total: 40_000_000 }, false)).toBe(
      'Writing backup… 12 MB of 40 MB',
    );
    expect(progressText({ stage: 'restoring', done: 0, total: 0 }, true)).toBe('Restoring…');
    expect(progressText({ stage: 'checking', done: 0, total: 0 }, true)).toBe('Checking the backup…');
    expect(progressFraction({ stage: 'writing', done: 50, total: 40 })).toBe(1);
    expect(progressFraction({ stage: 'checking', done: 0, total: 0 })).toBeNull();
  });

  it('names the file by its last component on either separator', () => {
    expect(fileName('/home/a/Brevanto-backup.brevanto-backup')).toBe('Brevanto-backup.brevanto-backup');
    expect(fileName('C:\\Backups\\firm.brevanto-backup')).toBe('firm.brevanto-backup');
  });
});
