// Records for the page's unit tests, built on the contract's defaults so a
// changed record shape changes every test's fixture at once.
import { DEFAULT_SETTINGS } from '../contract.gen';
import type { AppSettings, Document } from '../types';

/** The settings of a fresh core, with `over` applied. */
export const settingsWith = (over: Partial<AppSettings> = {}): AppSettings => ({
  ...DEFAULT_SETTINGS,
  version: '0.1.0',
  ...over,
});

export const documentWith = (over: Partial<Document> & Pick<Document, 'id' | 'matterId' | 'name'>): Document => ({
  path: `/x/${over.name}`,
  addedAt: '',
  chunkCount: 0,
  needsReindex: false,
  ...over,
});
