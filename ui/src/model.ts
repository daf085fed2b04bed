import type { AppSettings, Document } from './types';

// Values the page derives from the core's records.

export type DocStatus = 'indexed' | 'unindexed' | 'sample';

/** Indexed with chunks; else unindexed when it came from a file; else a seeded sample. */
export function docStatus(doc: Pick<Document, 'chunkCount' | 'path'>): DocStatus {
  if (doc.chunkCount > 0) return 'indexed';
  if (doc.path) return 'unindexed';
  return 'sample';
}

/** "s" unless the count is exactly one. */
export function plural(count: number): string {
  return count === 1 ? '' : 's';
}

export function docCountLabel(count: number): string {
  return `${count} doc${plural(count)}`;
}

export function docStatusTooltip(doc: Pick<Document, 'chunkCount' | 'path'>): string {
  switch (docStatus(doc)) {
    case 'indexed':
      return `Indexed · ${doc.chunkCount} passage${plural(doc.chunkCount)} searchable`;
    case 'unindexed':
      return 'Not indexed — re-index to make it searchable';
    case 'sample':
      return 'Sample document — add your own files to search';
  }
}

/** Cloud assist is switched on in the settings and the chosen provider has a saved key. */
export function cloudAvailable(settings: AppSettings | null): boolean {
  if (!settings || !settings.cloudEnabled) return false;
  switch (settings.cloudProvider) {
    case 'anthropic':
      return settings.hasClaudeKey;
    case 'openai':
      return settings.hasOpenaiKey;
    default:
      return settings.hasGoogleKey;
  }
}
