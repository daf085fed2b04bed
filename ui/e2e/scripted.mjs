// A scripted shell bridge for the browser tests: the page runs as inside the
// shell, and every command is answered from the test's configuration, with
// chosen delays and failures, so that slow, failing and cancelled paths can be
// driven and every call the page makes can be checked.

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
  const emit = (event, payload) => {
    for (const listener of [...(listeners.get(event) ?? [])]) listener(clone(payload));
  };
  const now = () => new Date().toISOString();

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

  window.__BREVANTO__ = {
    async invoke(name, args) {
      calls.push({ name, args: clone(args) });
      const delay = (config.delays ?? {})[`${name}:${args.matterId ?? args.documentId ?? ''}`] ?? 0;
      if (delay) await sleep(delay);
      if (failuresLeft[name]) {
        failuresLeft[name]--;
        throw config.failures[name];
      }
      const always = (config.alwaysFail ?? {})[`${name}:${args.documentId ?? args.matterId ?? ''}`];
      if (always) throw always;
      if ((config.held ?? []).includes(name)) {
        return new Promise((resolve, reject) => held.set(name, { resolve, reject }));
      }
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
        case 'import_documents':
          return args.paths.map((path) => ({
            id: `new-${++state.serial}`,
            matterId: args.matterId,
            name: path.split('/').pop(),
            path,
            addedAt: now(),
            chunkCount: 4,
          }));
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
          if (!view) throw 'That document no longer exists.';
          return clone(view);
        }
        case 'export_matter_pdf':
          return null;
        case 'save_settings': {
          const input = args.input;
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
    },
    listen(event, callback) {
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

export const SETTINGS = {
  ollamaUrl: 'http://127.0.0.1:11434',
  genModel: 'qwen3:8b',
  embedModel: 'nomic-embed-text',
  cloudEnabled: false,
  cloudProvider: 'anthropic',
  claudeModel: 'claude-opus-4-8',
  openaiModel: 'gpt-5',
  googleModel: 'gemini-2.5-pro',
  hasClaudeKey: false,
  claudeKeyHint: '',
  hasOpenaiKey: false,
  openaiKeyHint: '',
  hasGoogleKey: false,
  googleKeyHint: '',
  hasLogo: false,
  logoFilename: null,
  logoResetAt: null,
};

export const doc = (id, matterId, name, chunkCount, path = `/cases/${name}`) => ({
  id,
  matterId,
  name,
  path,
  addedAt: '2025-01-01T00:00:00+00:00',
  chunkCount,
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
