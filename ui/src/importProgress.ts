import type { Document, ImportProgress, ImportStage } from './types';

// What the document list shows of an import that is running: the line and
// bar of its row, the rows the list does not hold yet, and how often a
// screen reader hears about it.

/** The stages after which the core sends nothing more of that document. */
const ENDED: ReadonlySet<ImportStage> = new Set(['finished', 'cancelled', 'failed']);

export function importEnded(stage: ImportStage): boolean {
  return ENDED.has(stage);
}

/** The row's line for a running stage; null once the import has ended. */
export function importStatusText(progress: ImportProgress): string | null {
  const { stage, page, pages } = progress;
  switch (stage) {
    case 'reading':
      return 'Reading…';
    case 'recognising':
      return pages > 0 ? `Reading scanned page ${page} of ${pages}…` : 'Reading scanned pages…';
    case 'indexing':
      return pages > 0 ? `Indexing passages ${page} of ${pages}…` : 'Indexing passages…';
    default:
      return null;
  }
}

/** How far the stage has come, 0…1, where the core knows the total; else null (no bar). */
export function importFraction(progress: ImportProgress): number | null {
  if (importEnded(progress.stage) || progress.stage === 'reading' || progress.pages <= 0) return null;
  return Math.min(1, Math.max(0, progress.page / progress.pages));
}

/**
 * The running imports after one event: the event replaces its document's
 * entry; an ended import leaves the list, and nothing that arrives for it
 * afterwards (`ended` holds those ids) brings it back.
 */
export function importsAfter(
  imports: readonly ImportProgress[],
  ended: ReadonlySet<string>,
  event: ImportProgress,
): ImportProgress[] {
  const others = imports.filter((p) => p.documentId !== event.documentId);
  if (importEnded(event.stage) || ended.has(event.documentId)) return others;
  const at = imports.findIndex((p) => p.documentId === event.documentId);
  if (at < 0) return [...imports, event];
  return imports.map((p, i) => (i === at ? event : p));
}

/**
 * A matter's rows: its listed documents, then each running import of that
 * matter the list does not hold yet, named as the event names it.
 */
export function documentRows(documents: readonly Document[], imports: readonly ImportProgress[], matterId: string | null): Document[] {
  const listed = new Set(documents.map((d) => d.id));
  const pending = imports
    .filter((p) => p.matterId === matterId && !listed.has(p.documentId))
    .map((p) => ({
      id: p.documentId,
      matterId: p.matterId,
      name: p.name,
      path: '',
      addedAt: '',
      chunkCount: 0,
      needsReindex: false,
    }));
  return pending.length === 0 ? [...documents] : [...documents, ...pending];
}

/** A screen reader hears a document's progress when its stage changes, and otherwise at most this often. */
export const ANNOUNCE_INTERVAL_MS = 10_000;

export interface Announced {
  stage: ImportStage;
  at: number;
}

/** Whether the event at `now` is worth saying aloud, given what was last said of its document. */
export function announcementDue(last: Announced | undefined, progress: ImportProgress, now: number): boolean {
  if (importEnded(progress.stage)) return false;
  if (!last || last.stage !== progress.stage) return true;
  return now - last.at >= ANNOUNCE_INTERVAL_MS;
}
