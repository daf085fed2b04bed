import { formatBytes } from './format';
import type { BackupProgress } from './types';

// What the Backup section of the settings says and checks before it calls the core.

/** The core refuses shorter passphrases; counted in characters (code points), as the core counts them. */
export const BACKUP_MIN_CHARACTERS = 12;
export const BACKUP_SHORT_SENTENCE =
  'Choose a passphrase of at least 12 characters; a longer phrase of several words is stronger.';
export const RESTORE_WARNING =
  "Restoring replaces every matter, document, conversation, audit entry and setting on this device with the backup's. The current data is kept aside until Brevanto next starts.";

export function characterCount(text: string): number {
  return Array.from(text).length;
}

export type Strength = 'short' | 'weak' | 'fair' | 'strong';

/**
 * A hint, not a rule: long phrases of several words are strong; short ones,
 * or ones made of one repeated character or a single kind of character, are
 * weak. Only the length is enforced (by the core).
 */
export function passphraseStrength(passphrase: string): { strength: Strength; hint: string } {
  const length = characterCount(passphrase);
  if (length < BACKUP_MIN_CHARACTERS) {
    return { strength: 'short', hint: `At least ${BACKUP_MIN_CHARACTERS} characters (${length} so far).` };
  }
  const distinct = new Set(Array.from(passphrase)).size;
  const kinds = [/[a-z]/u, /[A-Z]/u, /[0-9]/u, /[^A-Za-z0-9\s]/u].filter((re) => re.test(passphrase)).length;
  const words = passphrase.trim().split(/\s+/u).length;
  if (distinct < 5 || (kinds < 2 && words < 3 && length < 16)) {
    return { strength: 'weak', hint: 'Weak: easy to guess. Use several unrelated words.' };
  }
  if (length >= 20 && (words >= 4 || kinds >= 3)) {
    return { strength: 'strong', hint: 'Strong. Keep it somewhere safe: it is the only way into the backup.' };
  }
  return { strength: 'fair', hint: 'Fair: a few more words make it much harder to guess.' };
}

/** Why "Save backup…" is not offered yet, or null when it may be. */
export function exportProblem(passphrase: string, repeated: string): string | null {
  if (characterCount(passphrase) < BACKUP_MIN_CHARACTERS) return `Use at least ${BACKUP_MIN_CHARACTERS} characters.`;
  if (passphrase !== repeated) return 'The two passphrases are not the same.';
  return null;
}

/** The line shown while a backup is written or read. */
export function progressText(progress: BackupProgress | null, restoring: boolean): string {
  const verb = restoring ? 'Restoring' : 'Writing backup';
  if (progress === null) return `${verb}…`;
  if (progress.stage === 'checking') return restoring ? 'Checking the backup…' : 'Checking the backup file…';
  if (progress.total <= 0) return `${verb}…`;
  return `${verb}… ${formatBytes(progress.done)} of ${formatBytes(progress.total)}`;
}

/** The part of a progress bar that is done, 0…1; null when there is no measure. */
export function progressFraction(progress: BackupProgress | null): number | null {
  if (progress === null || progress.stage === 'checking' || progress.total <= 0) return null;
  return Math.min(1, Math.max(0, progress.done / progress.total));
}

/** The last part of a path, as the confirmation names the file. */
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/u);
  return parts[parts.length - 1] || path;
}
