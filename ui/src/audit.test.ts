import { describe, expect, it } from 'vitest';
import { actionLabel, destinationChip, matterLine } from './audit';
import type { Matter } from './types';

describe('actionLabel', () => {
  it.each([
    ['question_answered', 'Question answered'],
    ['documents_imported', 'Documents imported'],
    ['document_reindexed', 'Document re-indexed'],
    ['document_deleted', 'Document removed'],
    ['matter_deleted', 'Matter deleted'],
    ['conversation_exported', 'Conversation exported'],
    ['backup_exported', 'Backup created'],
    ['backup_restored', 'Backup restored'],
    ['logo_changed', 'logo_changed'],
    ['toString', 'toString'],
  ])('%s reads %j', (action, label) => {
    expect(actionLabel(action)).toBe(label);
  });
});

describe('destinationChip', () => {
  it.each([
    ['local', 'local', ' On-device'],
    ['anthropic', 'cloud', ' Cloud · Claude'],
    ['openai', 'cloud', ' Cloud · OpenAI'],
    ['google', 'cloud', ' Cloud · Google'],
    ['something-else', 'cloud', ' Cloud · Google'],
  ])('%s → %s chip %j', (destination, kind, text) => {
    expect(destinationChip(destination)).toEqual({ kind, text });
  });
});

describe('matterLine', () => {
  const matters: Matter[] = [{ id: 'm1', name: 'Johnson v. Meridian', createdAt: '', documentCount: 3 }];
  it.each([
    ['a listed matter with a model', 'm1', 'qwen3:8b', 'Johnson v. Meridian · qwen3:8b'],
    ['a listed matter without model', 'm1', null, 'Johnson v. Meridian'],
    ['an empty model counts as none', 'm1', '', 'Johnson v. Meridian'],
    ['a deleted matter', 'gone', 'nomic-embed-text', '— · nomic-embed-text'],
    ['no matter, no model', null, null, '—'],
  ])('%s', (_, matterId, model, line) => {
    expect(matterLine({ matterId, model }, matters)).toBe(line);
  });
});
