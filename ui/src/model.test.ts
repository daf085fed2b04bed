import { describe, expect, it } from 'vitest';
import { cloudAvailable, docCountLabel, docStatus, docStatusTooltip } from './model';
import { settingsWith } from './testing/fixtures';
import type { AppSettings } from './types';

describe('document status', () => {
  it.each([
    ['chunks make it indexed', { chunkCount: 12, path: '/x/MSA.pdf' }, 'indexed', 'Indexed · 12 passages searchable'],
    ['one chunk is singular', { chunkCount: 1, path: '/x/a.txt' }, 'indexed', 'Indexed · 1 passage searchable'],
    ['chunks win even without a path', { chunkCount: 3, path: null }, 'indexed', 'Indexed · 3 passages searchable'],
    ['a file with no chunks is unindexed', { chunkCount: 0, path: '/x/Exhibits.docx' }, 'unindexed', 'Not indexed — re-index to make it searchable'],
    ['no path and no chunks is a sample', { chunkCount: 0, path: null }, 'sample', 'Sample document — add your own files to search'],
    ['an empty path counts as none', { chunkCount: 0, path: '' }, 'sample', 'Sample document — add your own files to search'],
  ])('%s', (_, doc, status, tooltip) => {
    expect(docStatus(doc)).toBe(status);
    expect(docStatusTooltip(doc)).toBe(tooltip);
  });
});

describe('document count label', () => {
  it.each([
    [0, '0 docs'],
    [1, '1 doc'],
    [2, '2 docs'],
    [11, '11 docs'],
  ])('%i reads %j', (count, label) => {
    expect(docCountLabel(count)).toBe(label);
  });
});

describe('cloud available', () => {
  const off: AppSettings = settingsWith();
  it.each([
    ['no settings yet', null, false],
    ['cloud off, key saved', { ...off, hasClaudeKey: true }, false],
    ['anthropic with its key', { ...off, cloudEnabled: true, hasClaudeKey: true }, true],
    ['anthropic with only another key', { ...off, cloudEnabled: true, hasOpenaiKey: true }, false],
    ['openai with its key', { ...off, cloudEnabled: true, cloudProvider: 'openai', hasOpenaiKey: true }, true],
    ['google with its key', { ...off, cloudEnabled: true, cloudProvider: 'google', hasGoogleKey: true }, true],
    ['an unknown provider uses the Google key', { ...off, cloudEnabled: true, cloudProvider: 'other', hasGoogleKey: true }, true],
    ['an unknown provider without it', { ...off, cloudEnabled: true, cloudProvider: 'other', hasClaudeKey: true }, false],
  ])('%s → %s', (_, settings, available) => {
    expect(cloudAvailable(settings)).toBe(available);
  });
});
