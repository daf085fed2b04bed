import { describe, expect, it } from 'vitest';
import type { BrevantoBridge } from '../bridge';
import { bridgeFacade, pickedPaths } from './bridgeFacade';
import { COMMAND_NAMES } from '../contract.gen';
import type { ArgsOf, CommandName } from '../types';
import { CommandError, type Facade } from './facade';

// A scripted stand-in for the shell's bridge: it records every call and
// answers from the script, the way the real bridge answers from the core.
interface Script {
  result?: unknown;
  failure?: unknown;
  open?: string | string[] | null;
  save?: string | null;
  dialogFailure?: unknown;
  revealFailure?: unknown;
}

function scriptedBridge(script: Script = {}) {
  const invoked: { name: string; args: Record<string, unknown> }[] = [];
  const dialogs: { kind: 'open' | 'save'; options: unknown }[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  const unlistened: string[] = [];
  const revealed: string[] = [];
  const bridge: BrevantoBridge = {
    async invoke(name, args) {
      invoked.push({ name, args });
      if (script.failure !== undefined) throw script.failure;
      return script.result ?? null;
    },
    listen(event, callback) {
      listeners.set(event, callback);
      return () => unlistened.push(event);
    },
    dialog: {
      async open(options) {
        dialogs.push({ kind: 'open', options });
        if (script.dialogFailure !== undefined) throw script.dialogFailure;
        return script.open ?? null;
      },
      async save(options) {
        dialogs.push({ kind: 'save', options });
        if (script.dialogFailure !== undefined) throw script.dialogFailure;
        return script.save ?? null;
      },
    },
    opener: {
      async openUrl() {},
      async revealItem(path) {
        revealed.push(path);
        if (script.revealFailure !== undefined) throw script.revealFailure;
      },
    },
  };
  return { bridge, invoked, dialogs, listeners, unlistened, revealed, facade: bridgeFacade(bridge) };
}

// One row per operation; the command name and its arguments are checked
// against the contract's types.
const send = <N extends CommandName>(
  label: string,
  call: (f: Facade) => Promise<unknown>,
  name: N,
  args: ArgsOf<N>,
  script: Script = {},
) => [label, call, name, args, script] as const;

describe('bridge facade: command names and argument objects', () => {
  const input = {
    ollamaUrl: 'http://127.0.0.1:11434',
    genModel: 'qwen3:8b',
    embedModel: 'nomic-embed-text',
    cloudEnabled: true,
    cloudProvider: 'openai',
    claudeModel: 'claude-opus-4-8',
    openaiModel: 'gpt-5',
    googleModel: 'gemini-2.5-pro',
    openaiApiKey: '',
  };
  const cases = [
    send('list matters', (f) => f.listMatters(), 'list_matters', {}),
    send('create matter keeps the name as typed', (f) => f.createMatter(' Smith v. Jones '), 'create_matter', { name: ' Smith v. Jones ' }),
    send('list documents', (f) => f.listDocuments('m1'), 'list_documents', { matterId: 'm1' }),
    send('re-index', (f) => f.reindexDocument('d1'), 'reindex_document', { documentId: 'd1' }),
    send('delete document', (f) => f.deleteDocument('d1'), 'delete_document', { documentId: 'd1' }),
    send('delete matter', (f) => f.deleteMatter('m1'), 'delete_matter', { matterId: 'm1' }),
    send('list messages', (f) => f.listMessages('m1'), 'list_messages', { matterId: 'm1' }),
    send('ask', (f) => f.ask('m1', 'What is the cap?', true), 'ask', { matterId: 'm1', question: 'What is the cap?', useCloud: true }),
    send('document view with a snippet', (f) => f.documentView('d1', 'the passage'), 'get_document_view', { documentId: 'd1', snippet: 'the passage', ordinal: null }),
    send('document view without a snippet sends null', (f) => f.documentView('d1'), 'get_document_view', { documentId: 'd1', snippet: null, ordinal: null }),
    send('document view of a cited chunk', (f) => f.documentView('d1', 'the passage', 7), 'get_document_view', { documentId: 'd1', snippet: 'the passage', ordinal: 7 }),
    send('document page', (f) => f.documentPage('d1', 12, 1.5, 7, 'the passage'), 'get_document_page', { documentId: 'd1', page: 12, scale: 1.5, ordinal: 7, snippet: 'the passage' }),
    send('get settings', (f) => f.getSettings(), 'get_settings', {}),
    send('save settings wraps the input', (f) => f.saveSettings(input), 'save_settings', { input }),
    send('reset logo', (f) => f.resetLogo(), 'reset_logo', {}),
    send('test engine', (f) => f.testEngine(), 'test_ollama', {}),
    send('test cloud with a typed key', (f) => f.testCloudKey('anthropic', 'sk-ant-x'), 'test_cloud', { provider: 'anthropic', apiKey: 'sk-ant-x' }),
    send('test cloud with a blank key sends null', (f) => f.testCloudKey('google', ''), 'test_cloud', { provider: 'google', apiKey: null }),
    send('test cloud with no key sends null', (f) => f.testCloudKey('openai', null), 'test_cloud', { provider: 'openai', apiKey: null }),
    send('audit log from the page sends limit null', (f) => f.auditLog(), 'list_audit_log', { limit: null }),
    send('engine status', (f) => f.engineStatus(), 'get_engine_status', {}),
    send('engine setup', (f) => f.runEngineSetup(), 'run_engine_setup', {}),
    send('pull models', (f) => f.pullModels(), 'pull_required_models', {}),
    send('add documents', (f) => f.addDocuments('m1'), 'import_documents', { matterId: 'm1', paths: ['/tmp/a.pdf'] }, { open: ['/tmp/a.pdf'] }),
    send('export PDF', (f) => f.exportPdf('m1', 'A'), 'export_matter_pdf', { matterId: 'm1', destPath: '/tmp/A.pdf' }, { save: '/tmp/A.pdf' }),
    send('pick logo', (f) => f.pickLogo(), 'set_logo', { path: '/tmp/logo.png' }, { open: '/tmp/logo.png' }),
    send('export backup', (f) => f.exportBackup('/b/x.brevanto-backup', 'a long passphrase'), 'export_backup', { destPath: '/b/x.brevanto-backup', passphrase: 'a long passphrase' }),
    send('cancel import', (f) => f.cancelImport('d1'), 'cancel_import', { documentId: 'd1' }),
    send('installed recognition languages', (f) => f.ocrLanguages(), 'list_ocr_languages', {}),
    send('restore backup', (f) => f.restoreBackup('/b/x.brevanto-backup', 'a long passphrase'), 'restore_backup', { path: '/b/x.brevanto-backup', passphrase: 'a long passphrase' }),
  ];
  it.each(cases)('%s', async (_, call, name, args, script) => {
    const { facade, invoked } = scriptedBridge(script);
    await call(facade);
    expect(invoked).toEqual([{ name, args }]);
  });

  it('some operation sends each command of the contract', () => {
    expect(new Set(cases.map(([, , name]) => name))).toEqual(new Set(COMMAND_NAMES));
  });
  it('hands back the command result unchanged', async () => {
    const matters = [{ id: 'm1', name: 'A', createdAt: 't', documentCount: 2 }];
    const { facade } = scriptedBridge({ result: matters });
    expect(await facade.listMatters()).toEqual(matters);
  });
});

describe('bridge facade: dialogs', () => {
  it('opens the document dialog with multiple selection and the Documents filter, only the types the core reads', async () => {
    const { facade, dialogs } = scriptedBridge({ open: null });
    await facade.addDocuments('m1');
    expect(dialogs).toEqual([
      {
        kind: 'open',
        options: {
          multiple: true,
          filters: [
            { name: 'Documents', extensions: ['pdf', 'docx', 'txt', 'md', 'text', 'markdown', 'png', 'jpg', 'jpeg', 'tif', 'tiff'] },
          ],
        },
      },
    ]);
  });

  it.each([
    ['cancelled', null],
    ['an empty selection', []],
  ])('answers [] and sends no import when the dialog gives %s', async (_, open) => {
    const { facade, invoked } = scriptedBridge({ open });
    expect(await facade.addDocuments('m1')).toEqual([]);
    expect(invoked).toEqual([]);
  });

  it.each([
    ['one path', '/tmp/brief.pdf', ['/tmp/brief.pdf']],
    ['a list of paths', ['/tmp/a.pdf', '/tmp/b.docx'], ['/tmp/a.pdf', '/tmp/b.docx']],
  ])('imports %s as a list', async (_, open, paths) => {
    const { facade, invoked } = scriptedBridge({ open, result: [] });
    await facade.addDocuments('m1');
    expect(invoked).toEqual([{ name: 'import_documents', args: { matterId: 'm1', paths } }]);
  });

  it.each([
    ['Acme — Series A', 'Acme_Series_A.pdf'],
    ['!!!', '_.pdf'],
    ['', 'matter.pdf'],
  ])('export of %j proposes %j with the PDF filter', async (name, defaultPath) => {
    const { facade, dialogs } = scriptedBridge({ save: null });
    await facade.exportPdf('m1', name);
    expect(dialogs).toEqual([{ kind: 'save', options: { defaultPath, filters: [{ name: 'PDF', extensions: ['pdf'] }] } }]);
  });

  it('export answers null and sends nothing when the save dialog is cancelled', async () => {
    const { facade, invoked } = scriptedBridge({ save: null });
    expect(await facade.exportPdf('m1', 'A')).toBeNull();
    expect(invoked).toEqual([]);
  });

  it('export sends the chosen path and answers it, for showing in the folder', async () => {
    const { facade, invoked, revealed } = scriptedBridge({ save: '/Users/you/A.pdf' });
    const written = await facade.exportPdf('m1', 'A');
    expect(written).toBe('/Users/you/A.pdf');
    expect(invoked).toEqual([{ name: 'export_matter_pdf', args: { matterId: 'm1', destPath: '/Users/you/A.pdf' } }]);
    await facade.showInFolder(written as string);
    expect(revealed).toEqual(['/Users/you/A.pdf']);
  });

  it('logo: single selection with the Image filter; cancelled answers null and sends nothing', async () => {
    const { facade, dialogs, invoked } = scriptedBridge({ open: null });
    expect(await facade.pickLogo()).toBeNull();
    expect(invoked).toEqual([]);
    expect(dialogs).toEqual([
      { kind: 'open', options: { multiple: false, filters: [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg'] }] } },
    ]);
  });

  it.each([
    ['a path', '/tmp/logo.png'],
    ['a list of one', ['/tmp/logo.png']],
  ])('logo: %s is sent to set_logo', async (_, open) => {
    const { facade, invoked } = scriptedBridge({ open, result: { hasLogo: true } });
    expect(await facade.pickLogo()).toEqual({ hasLogo: true });
    expect(invoked).toEqual([{ name: 'set_logo', args: { path: '/tmp/logo.png' } }]);
  });
});

describe('bridge facade: failures', () => {
  it('a command that fails rejects with its sentence unchanged', async () => {
    const { facade } = scriptedBridge({ failure: 'That document no longer exists.' });
    const failure = await facade.reindexDocument('d1').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe('That document no longer exists.');
  });

  it('a dialog that fails rejects with its sentence and sends no command', async () => {
    const { facade, invoked } = scriptedBridge({ dialogFailure: 'The dialog could not open.' });
    await expect(facade.addDocuments('m1')).rejects.toThrow('The dialog could not open.');
    expect(invoked).toEqual([]);
  });

  it('an opener that fails rejects with its sentence', async () => {
    const { facade } = scriptedBridge({ revealFailure: 'That file no longer exists.' });
    const failure = await facade.showInFolder('/gone.pdf').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe('That file no longer exists.');
  });
});

describe('bridge facade: backups', () => {
  const filters = [{ name: 'Brevanto backup', extensions: ['brevanto-backup'] }];
  it('proposes a dated file name in the save dialog; a cancelled dialog answers null', async () => {
    const { facade, dialogs, invoked } = scriptedBridge({ save: null });
    expect(await facade.pickBackupDestination()).toBeNull();
    expect(invoked).toEqual([]);
    expect(dialogs).toEqual([{ kind: 'save', options: { defaultPath: expect.stringMatching(/^Brevanto-backup-\d{4}-\d{2}-\d{2}\.brevanto-backup$/), filters } }]);
  });

  it('opens one backup file; a list of one is taken as its path', async () => {
    const { facade, dialogs } = scriptedBridge({ open: ['/b/firm.brevanto-backup'] });
    expect(await facade.pickBackupFile()).toBe('/b/firm.brevanto-backup');
    expect(dialogs).toEqual([{ kind: 'open', options: { multiple: false, filters } }]);
  });

  it('passes backup progress on and stops listening when asked', () => {
    const { facade, listeners, unlistened } = scriptedBridge();
    const seen: unknown[] = [];
    const stop = facade.onBackupProgress((p) => seen.push(p));
    listeners.get('backup-progress')?.({ stage: 'writing', done: 1, total: 2 });
    stop();
    expect(seen).toEqual([{ stage: 'writing', done: 1, total: 2 }]);
    expect(unlistened).toEqual(['backup-progress']);
  });
});

describe('bridge facade: events', () => {
  it('subscribes to the progress events and passes each payload on', () => {
    const { facade, listeners, unlistened } = scriptedBridge();
    const engine: unknown[] = [];
    const pulls: unknown[] = [];
    const imports: unknown[] = [];
    const stopEngine = facade.onEngineProgress((p) => engine.push(p));
    const stopPull = facade.onModelPullProgress((p) => pulls.push(p));
    const stopImport = facade.onImportProgress((p) => imports.push(p));
    const scan = { matterId: 'm1', documentId: 'd1', name: 'scan.pdf', stage: 'recognising', page: 3, pages: 40 };
    listeners.get('engine-setup-progress')?.({ stage: 'verifying', downloaded: 0, total: 1 });
    listeners.get('model-pull-progress')?.({ model: 'qwen3:8b', status: 'pulling', completed: 1, total: 2 });
    listeners.get('import-progress')?.(scan);
    expect(engine).toEqual([{ stage: 'verifying', downloaded: 0, total: 1 }]);
    expect(pulls).toEqual([{ model: 'qwen3:8b', status: 'pulling', completed: 1, total: 2 }]);
    expect(imports).toEqual([scan]);
    stopPull();
    stopEngine();
    stopImport();
    expect(unlistened).toEqual(['model-pull-progress', 'engine-setup-progress', 'import-progress']);
  });
});

describe('pickedPaths', () => {
  it.each([
    [null, []],
    [undefined, []],
    ['/a', ['/a']],
    [['/a', '/b'], ['/a', '/b']],
  ])('%j gives %j', (picked, paths) => {
    expect(pickedPaths(picked)).toEqual(paths);
  });
});
