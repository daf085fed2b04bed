#include "shell/bridge_scripts.hpp"

namespace shell {

// Runs at document start in the window. Calls go out as JSON text through the
// "brevanto" script message handler, whose promise resolves with the answer's
// JSON text. Events arrive through __brevanto_event(text), called by the
// window with the text as an argument, never spliced into code.
const char* const kWindowBridgeScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.brevanto;
  const listeners = new Map();
  let nextId = 1;
  const call = async (message) => {
    message.id = nextId++;
    const answer = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  Object.defineProperty(window, '__brevanto_event', {
    value: (text) => {
      const { event, payload } = JSON.parse(text);
      for (const callback of [...(listeners.get(event) || [])]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__BREVANTO__', {
    value: Object.freeze({
      invoke: (name, args) => call({ kind: 'invoke', name, args: args ?? {} }),
      listen: (event, callback) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(callback);
        return () => listeners.get(event)?.delete(callback);
      },
      dialog: Object.freeze({
        open: (options) => call({ kind: 'dialog.open', options }),
        save: (options) => call({ kind: 'dialog.save', options }),
      }),
      opener: Object.freeze({
        openUrl: (url) => call({ kind: 'opener.url', url }),
        revealItem: (path) => call({ kind: 'opener.reveal', path }),
      }),
    }),
  });
})();
)js";

// Loaded by the page in the browser door before its own script. Calls are
// POSTed as JSON; events come over one server-sent event stream. The session
// cookie carries the launch token. Dialogs are simple in-page prompts; tests
// replace them.
const char* const kHttpBridgeScript = R"js((() => {
  'use strict';
  const listeners = new Map();
  let nextId = 1;
  let source = null;
  const call = async (message) => {
    message.id = nextId++;
    const response = await fetch('/__brevanto/call', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(message),
    });
    if (!response.ok) throw `The Brevanto door refused the call (${response.status}).`;
    const answer = await response.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const events = () => {
    if (source) return;
    source = new EventSource('/__brevanto/events', { withCredentials: false });
    source.onmessage = (m) => {
      const { event, payload } = JSON.parse(m.data);
      for (const callback of [...(listeners.get(event) || [])]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    };
  };
  const ask = (text, fallback) => {
    const value = window.prompt(text, fallback ?? '');
    return value === null || value.trim() === '' ? null : value.trim();
  };
  const bridge = {
    invoke: (name, args) => call({ kind: 'invoke', name, args: args ?? {} }),
    listen: (event, callback) => {
      events();
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    dialog: {
      open: async (options) => {
        const kinds = (options?.filters ?? []).flatMap((f) => f.extensions).join(', ');
        const value = ask(`Path of the file to open${kinds ? ` (${kinds})` : ''}` +
                          (options?.multiple ? '; separate several paths with |' : ''));
        if (value === null) return null;
        const paths = value.split('|').map((p) => p.trim()).filter(Boolean);
        return options?.multiple ? paths : paths[0];
      },
      save: async (options) => ask('Save as (full path)', options?.defaultPath),
    },
    opener: {
      openUrl: async (url) => {
        if (!/^https?:\/\//.test(url)) throw 'Only web addresses can be opened.';
        window.open(url, '_blank', 'noopener,noreferrer');
      },
      revealItem: (path) => call({ kind: 'opener.reveal', path }),
    },
  };
  window.__BREVANTO__ = bridge;
})();
)js";

}  // namespace shell
