// A scripted shell bridge for the browser tests: the page runs as inside the
// shell, and every command is answered from the test's configuration, with
// chosen delays and failures, so that slow, failing and cancelled paths can be
// driven and every call the page makes can be checked. Every call's name and
// arguments, and every scripted answer, are checked against the contract
// (contract/contract.json): a breach fails the call and is logged as a console
// error starting with "contract:", which preview.e2e.mjs counts as a failure.
import { readFileSync } from 'node:fs';

const CONTRACT = JSON.parse(readFileSync(new URL('../../contract/contract.json', import.meta.url), 'utf8'));

// Runs inside the page before its script (it is serialized, so it closes over
// nothing): defines window.__BREVANTO__ and records every call in window.__calls.
export function installScriptedBridge(config) {
  const calls = [];
  const failuresLeft = { ...(config.failOnce ?? {}) };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const listeners = new Map();
  const state = {
    matters: config.matters,
    documents: config.documents,
    messages: config.messages ?? [],
    settings: config.settings,
    audit: config.audit ?? [],
    engineStatus: config.engineStatus ?? 'alreadyRunning',
    dialogAnswer: null,
    saveAnswer: null,
    serial: 0,
    // Documents being imported, by id, as the events the test sends tell; and the paths of cancelled ones.
    importing: new Set(),
    cancelledPaths: new Set(),
  };
  const hintOf = (key) => (key.length > 3 ? `…${key.slice(-4)}` : '');
  const applyKey = (value, has, hint) => {
    if (value == null) return;
    const key = value.trim();
    state.settings = { ...state.settings, [has]: value !== '' && key !== '', [hint]: value === '' ? '' : hintOf(key) };
  };
  // Commands named in config.held wait until the test settles them.
  const held = new Map();
  window.__settle = (name, failure) => {
    const waiting = held.get(name);
    held.delete(name);
    if (failure) waiting.reject(failure);
    else waiting.resolve(null);
  };
  window.__isHeld = (name) => held.has(name);
  // The core stores an imported document's row first, fills it in when the
  // import finishes and removes it when the import is cancelled or fails; the
  // import events the test sends do the same here.
  const importPath = (name) => `/cases/${name}`;
  const importEvent = ({ matterId, documentId, name, stage }) => {
    const stored = state.documents.find((d) => d.id === documentId);
    if (stage === 'finished') {
      state.importing.delete(documentId);
      if (stored) stored.chunkCount = config.importedChunks ?? 4;
    } else if (stage === 'cancelled' || stage === 'failed') {
      state.importing.delete(documentId);
      state.documents = state.documents.filter((d) => d.id !== documentId);
      if (stage === 'cancelled') state.cancelledPaths.add(importPath(name));
    } else if (!state.cancelledPaths.has(importPath(name))) {
      state.importing.add(documentId);
      if (!stored) {
        const row = { id: documentId, matterId, name, path: importPath(name), addedAt: now(), chunkCount: 0, needsReindex: false };
        state.documents.push(row);
      }
    }
  };
  const emit = (event, payload) => {
    const bad = checkValue(contract.events[event], payload, `${event} payload`);
    if (bad) throw breach(bad);
    if (event === 'import-progress') importEvent(payload);
    for (const listener of [...(listeners.get(event) ?? [])]) listener(clone(payload));
  };
  const now = () => new Date().toISOString();

  // The contract's type check (see contract.json's "about"). Answers must carry
  // exactly the record's keys; arguments and inputs only known keys, with
  // every key not marked "?".
  const contract = config.contract;
  const SCALARS = { text: 'string', path: 'string', integer: 'number', number: 'number', boolean: 'boolean' };
  const checkObject = (shape, value, where, sent) => {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${where}: expected an object`;
    for (const key of Object.keys(value)) if (!(key in shape)) return `${where}: unknown key "${key}"`;
    for (const [key, type] of Object.entries(shape)) {
      if (!(key in value) || value[key] === undefined) {
        if (sent && type.endsWith('?')) continue;
        return `${where}: missing key "${key}"`;
      }
      const bad = checkValue(type, value[key], `${where}.${key}`);
      if (bad) return bad;
    }
    return null;
  };
  const checkValue = (type, value, where) => {
    if (type.endsWith('?')) {
      if (value === null) return null;
      type = type.slice(0, -1);
    }
    if (type.endsWith('[]')) {
      if (!Array.isArray(value)) return `${where}: expected a list of ${type.slice(0, -2)}`;
      for (const [i, item] of value.entries()) {
        const bad = checkValue(type.slice(0, -2), item, `${where}[${i}]`);
        if (bad) return bad;
      }
      return null;
    }
    if (type === 'null') return value === null ? null : `${where}: expected null`;
    if (type in SCALARS) {
      const ok = typeof value === SCALARS[type] && (type !== 'integer' || Number.isInteger(value));
      return ok ? null : `${where}: expected ${type}, got ${JSON.stringify(value)}`;
    }
    if (type in contract.enums) return contract.enums[type].includes(value) ? null : `${where}: ${JSON.stringify(value)} is no ${type}`;
    if (type in contract.inputs) return checkObject(contract.inputs[type], value, where, true);
    return checkObject(contract.records[type], value, where, false);
  };
  const breach = (text) => {
    console.error(`contract: ${text}`);
    return `contract: ${text}`;
  };

  window.__calls = calls;
  window.__setDialogAnswer = (answer) => {
    state.dialogAnswer = answer;
  };
  window.__setSaveAnswer = (answer) => {
    state.saveAnswer = answer;
  };
  window.__failNext = (name, sentence) => {
    failuresLeft[name] = (failuresLeft[name] ?? 0) + 1;
    config.failures = { ...(config.failures ?? {}), [name]: sentence };
  };
  window.__emit = emit;
  window.__setRevealFailure = (sentence) => {
    config.revealFailure = sentence;
  };
  window.__setTestResult = (name, result) => {
    config.tests = { ...(config.tests ?? {}), [name]: result };
  };
  window.__listenerCount = (event) => listeners.get(event)?.size ?? 0;

  // The scripted answer of each command.
  const answer = async (name, args) => {
    switch (name) {
      case 'list_matters':
        return clone(state.matters);
      case 'get_settings':
        return clone(state.settings);
      case 'get_engine_status':
        return state.engineStatus;
      case 'create_matter': {
        const matter = { id: `M${++state.serial}`, name: args.name, createdAt: now(), documentCount: 0 };
        state.matters.unshift(matter);
        return clone(matter);
      }
      case 'delete_matter':
        state.matters = state.matters.filter((m) => m.id !== args.matterId);
        return null;
      case 'delete_document':
        state.documents = state.documents.filter((d) => d.id !== args.documentId);
        return null;
      case 'list_documents':
        return clone(state.documents.filter((d) => d.matterId === args.matterId));
      case 'list_messages':
        return clone(state.messages.filter((m) => m.matterId === args.matterId));
      case 'import_documents': {
        // The batch's documents as stored: those the events brought in, or new
        // rows; a cancelled document is not among them.
        const imported = [];
        for (const path of args.paths) {
          if (state.cancelledPaths.has(path)) continue;
          let row = state.documents.find((d) => d.path === path && d.matterId === args.matterId);
          if (!row) {
            const name = path.split('/').pop();
            row = { id: `new-${++state.serial}`, matterId: args.matterId, name, path, addedAt: now(), chunkCount: 4, needsReindex: false };
            state.documents.push(row);
          }
          imported.push(clone(row));
        }
        return imported;
      }
      case 'cancel_import': {
        if (!state.importing.has(args.documentId)) return false;
        const row = state.documents.find((d) => d.id === args.documentId);
        // The import stops a moment later and says so, as the core's does.
        setTimeout(() =>
          emit('import-progress', {
            matterId: row.matterId,
            documentId: row.id,
            name: row.name,
            stage: 'cancelled',
            page: 0,
            pages: 0,
          }),
        );
        state.importing.delete(args.documentId);
        state.documents = state.documents.filter((d) => d.id !== args.documentId);
        state.cancelledPaths.add(row.path);
        return true;
      }
      case 'list_ocr_languages':
        return clone(config.ocrLanguages ?? [{ code: 'eng', name: 'English' }]);
      case 'reindex_document':
        return { ...state.documents.find((d) => d.id === args.documentId), chunkCount: 5 };
      case 'ask': {
        const stamp = now();
        const user = { id: `u${++state.serial}`, matterId: args.matterId, role: 'user', content: args.question, citations: [], createdAt: stamp };
        const answer = config.answers?.[args.matterId] ?? { content: `Answer to: ${args.question}`, citations: [] };
        const assistant = { id: `a${state.serial}`, matterId: args.matterId, role: 'assistant', ...clone(answer), createdAt: stamp };
        state.messages.push(user, assistant);
        return { user, assistant };
      }
      case 'get_document_view': {
        const view = (config.views ?? {})[args.documentId];
        if (!view) throw contract.errors.documentGone;
        return clone(view);
      }
      case 'export_matter_pdf':
        return null;
      case 'save_settings': {
        const input = args.input;
        if (input.ocrLanguages != null) {
          const installed = (config.ocrLanguages ?? [{ code: 'eng' }]).map((l) => l.code);
          const missing = input.ocrLanguages.find((code) => !installed.includes(code));
          if (input.ocrLanguages.length === 0) throw 'Choose at least one language to read scanned pages in.';
          if (missing !== undefined) throw `“${missing}” is not an installed language.`;
        }
        state.settings = {
          ...state.settings,
          ollamaUrl: input.ollamaUrl.trim(),
          genModel: input.genModel.trim(),
          embedModel: input.embedModel.trim(),
          cloudEnabled: input.cloudEnabled,
          cloudProvider: ['anthropic', 'openai', 'google'].includes(input.cloudProvider) ? input.cloudProvider : 'anthropic',
          claudeModel: input.claudeModel.trim(),
          openaiModel: input.openaiModel.trim(),
          googleModel: input.googleModel.trim(),
        };
        if (input.ocrLanguages != null) state.settings = { ...state.settings, ocrLanguages: [...input.ocrLanguages] };
        applyKey(input.claudeApiKey, 'hasClaudeKey', 'claudeKeyHint');
        applyKey(input.openaiApiKey, 'hasOpenaiKey', 'openaiKeyHint');
        applyKey(input.googleApiKey, 'hasGoogleKey', 'googleKeyHint');
        return clone(state.settings);
      }
      case 'set_logo':
        state.settings = { ...state.settings, hasLogo: true, logoFilename: args.path.split('/').pop() };
        return clone(state.settings);
      case 'reset_logo':
        state.settings = { ...state.settings, hasLogo: false, logoFilename: null, logoResetAt: now() };
        return clone(state.settings);
      case 'test_ollama':
        return config.tests?.test_ollama ?? { ok: true, detail: 'Connected.' };
      case 'test_cloud':
        return config.tests?.test_cloud ?? { ok: true, detail: 'API key is valid.' };
      case 'list_audit_log':
        return clone(state.audit);
      case 'run_engine_setup':
        for (const payload of config.enginePayloads ?? []) {
          emit('engine-setup-progress', payload);
          await sleep(60);
        }
        state.engineStatus = 'alreadyRunning';
        return null;
      case 'pull_required_models':
        for (const payload of config.pullPayloads ?? []) {
          emit('model-pull-progress', payload);
          await sleep(60);
        }
        return null;
      default:
        throw `no scripted answer for ${name}`;
    }
  };

  window.__BREVANTO__ = {
    async invoke(name, args) {
      calls.push({ name, args: clone(args) });
      const command = contract.commands[name];
      if (!command) throw breach(`no command "${name}"`);
      const badArgs = checkObject(command.args, args, `${name} arguments`, true);
      if (badArgs) throw breach(badArgs);
      const delay = (config.delays ?? {})[`${name}:${args.matterId ?? args.documentId ?? ''}`] ?? 0;
      if (delay) await sleep(delay);
      if (failuresLeft[name]) {
        failuresLeft[name]--;
        throw config.failures[name];
      }
      const always = (config.alwaysFail ?? {})[`${name}:${args.documentId ?? args.matterId ?? ''}`];
      if (always) throw always;
      // A held command answers as scripted once the test lets it go.
      if ((config.held ?? []).includes(name)) await new Promise((resolve, reject) => held.set(name, { resolve, reject }));
      const result = await answer(name, args);
      const badResult = checkValue(command.result, result, `${name} result`);
      if (badResult) throw breach(badResult);
      return result;
    },
    listen(event, callback) {
      if (!(event in contract.events)) throw breach(`no event "${event}"`);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    dialog: {
      async open(options) {
        calls.push({ name: 'dialog.open', args: clone(options) });
        return state.dialogAnswer;
      },
      async save(options) {
        calls.push({ name: 'dialog.save', args: clone(options) });
        return state.saveAnswer;
      },
    },
    opener: {
      async openUrl() {},
      async revealItem(path) {
        calls.push({ name: 'opener.reveal', args: { path } });
        if (config.revealFailure) throw config.revealFailure;
      },
    },
  };
}

/** The settings of a fresh core. */
export const SETTINGS = { ...CONTRACT.defaultSettings, version: '0.1.0' };

export const doc = (id, matterId, name, chunkCount, path = `/cases/${name}`) => ({
  id,
  matterId,
  name,
  path,
  addedAt: '2025-01-01T00:00:00+00:00',
  chunkCount,
  needsReindex: false,
});

export const message = (id, matterId, content, role = 'assistant', citations = []) => ({
  id,
  matterId,
  role,
  content,
  citations,
  createdAt: '2025-02-02T00:00:00+00:00',
});

/** The init script for a page: two matters with documents, plus whatever `extra` changes. */
export const scripted = (extra) => ({
  script: installScriptedBridge,
  arg: {
    contract: CONTRACT,
    settings: SETTINGS,
    matters: [
      { id: 'A', name: 'Alpha matter', createdAt: '2025-02-02T00:00:00+00:00', documentCount: 2 },
      { id: 'B', name: 'Beta matter', createdAt: '2025-01-01T00:00:00+00:00', documentCount: 1 },
    ],
    documents: [
      doc('a1', 'A', 'alpha-lease.pdf', 0),
      doc('a2', 'A', 'alpha-notes.txt', 0),
      doc('b1', 'B', 'beta-contract.pdf', 9),
    ],
    ...extra,
  },
});
