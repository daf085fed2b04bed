import type { AuditEntry, Matter } from './types';

// How the audit-log dialog words an entry.

const ACTION_LABELS: Record<string, string> = {
  question_answered: 'Question answered',
  documents_imported: 'Documents imported',
  document_reindexed: 'Document re-indexed',
  document_deleted: 'Document removed',
  matter_deleted: 'Matter deleted',
  conversation_exported: 'Conversation exported',
  backup_exported: 'Backup created',
  backup_restored: 'Backup restored',
};

/** The label of a recorded action; an action outside the vocabulary shows as stored. */
export function actionLabel(action: string): string {
  return Object.hasOwn(ACTION_LABELS, action) ? (ACTION_LABELS[action] as string) : action;
}

export interface DestinationChip {
  kind: 'local' | 'cloud';
  text: string;
}

/** Where the action ran: on the device, or the cloud provider's display name. */
export function destinationChip(destination: string): DestinationChip {
  if (destination === 'local') return { kind: 'local', text: ' On-device' };
  const name = destination === 'anthropic' ? 'Claude' : destination === 'openai' ? 'OpenAI' : 'Google';
  return { kind: 'cloud', text: ` Cloud · ${name}` };
}

/** The matter's name ("—" when it has none or it is gone), then " · " and the model when there is one. */
export function matterLine(entry: Pick<AuditEntry, 'matterId' | 'model'>, matters: readonly Matter[]): string {
  const matter = entry.matterId === null ? undefined : matters.find((m) => m.id === entry.matterId);
  const name = matter ? matter.name : '—';
  return entry.model ? `${name} · ${entry.model}` : name;
}
