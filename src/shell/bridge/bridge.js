// The page's bridge to the core, window.__BREVANTO__, defined before the
// page's own script runs. Both doors load this one file; only the transport
// differs:
// - In the window, a message goes out as JSON text through WebKit's
//   "brevanto" script message handler, whose promise resolves with the
//   answer's JSON text; events arrive through __brevanto_event(text), which
//   the window calls with the text as an argument, never spliced into code.
// - In the browser door, a message is POSTed to /__brevanto/call and events
//   are read from /__brevanto/events with fetch; both carry the launch token
//   in the X-Brevanto-Token header, never in a cookie (cookies are shared by
//   every port of a host). The token comes from the address's fragment
//   (#token=…, which a browser never sends to a server); this script keeps it
//   in memory and in the tab's own session storage, so that reloading the tab
//   keeps working, and clears it from the address bar. The file dialogs are
//   in-page prompts there, and web addresses open in a new tab.
// The bridge's functions cannot be replaced; its dialog and opener objects
// can, for browser tests.
(() => {
  'use strict';
  const listeners = new Map();
  let nextId = 1;

  const deliver = (text) => {
    const { event, payload } = JSON.parse(text);
    for (const callback of [...(listeners.get(event) || [])]) {
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const windowTransport = (handler) => {
    Object.defineProperty(window, '__brevanto_event', { value: deliver });
    return {
      send: async (message) => JSON.parse(await handler.postMessage(JSON.stringify(message))),
      listen: () => {},
      local: {},
    };
  };

  const browserTransport = () => {
    const key = 'brevanto-token';
    const fromAddress = new URLSearchParams(location.hash.slice(1)).get('token');
    let kept = null;
    try {
      if (fromAddress !== null) sessionStorage.setItem(key, fromAddress);
      kept = sessionStorage.getItem(key);
    } catch {
      // No session storage (a locked-down profile): a reload then needs the address again.
    }
    const token = fromAddress ?? kept ?? '';
    if (fromAddress !== null) history.replaceState(history.state, '', location.pathname + location.search);
    const headers = { 'X-Brevanto-Token': token };
    const refusal = async (response) =>
      `The Brevanto door refused the call (${response.status}): ${(await response.text()).trim()}`;

    // The event stream, once a listener asks for it: resolved when the door
    // has registered the stream, so that a call made after listen() cannot
    // emit its events before the stream exists.
    let opened = null;
    const readEvents = async (ready) => {
      for (;;) {
        try {
          const response = await fetch('/__brevanto/events', { headers, cache: 'no-store' });
          ready();
          if (!response.ok) throw new Error(await refusal(response));
          const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
          let pending = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending += value;
            for (let end = pending.indexOf('\n\n'); end >= 0; end = pending.indexOf('\n\n')) {
              const block = pending.slice(0, end);
              pending = pending.slice(end + 2);
              for (const line of block.split('\n')) {
                if (line.startsWith('data: ')) deliver(line.slice(6));
              }
            }
          }
        } catch (e) {
          ready();
          console.warn(`Brevanto's event stream: ${e}`);
        }
        // The stream ended (the door restarted, or refused it): try again.
        await new Promise((wake) => setTimeout(wake, 3000));
      }
    };

    const ask = (text, fallback) => {
      const value = window.prompt(text, fallback ?? '');
      return value === null || value.trim() === '' ? null : value.trim();
    };
    return {
      send: async (message) => {
        if (opened) await opened;
        const response = await fetch('/__brevanto/call', {
          method: 'POST',
          headers: { ...headers, 'Content-Type': 'application/json' },
          body: JSON.stringify(message),
          cache: 'no-store',
        });
        if (!response.ok) throw await refusal(response);
        return response.json();
      },
      listen: () => {
        opened ??= new Promise((ready) => readEvents(ready));
      },
      local: {
        open: async (options) => {
          const kinds = (options?.filters ?? []).flatMap((f) => f.extensions).join(', ');
          const value = ask(
            `Path of the file to open${kinds ? ` (${kinds})` : ''}` +
              (options?.multiple ? '; separate several paths with |' : ''),
          );
          if (value === null) return null;
          const paths = value.split('|').map((p) => p.trim()).filter(Boolean);
          return options?.multiple ? paths : paths[0];
        },
        save: async (options) => ask('Save as (full path)', options?.defaultPath),
        openUrl: async (url) => {
          if (!/^https?:\/\//.test(url)) throw 'Only web addresses can be opened.';
          window.open(url, '_blank', 'noopener,noreferrer');
        },
      },
    };
  };

  const handler = window.webkit?.messageHandlers?.brevanto;
  const transport = handler ? windowTransport(handler) : browserTransport();

  const call = async (message) => {
    message.id = nextId++;
    const answer = await transport.send(message);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const bridge = Object.freeze({
    invoke: (name, args) => call({ kind: 'invoke', name, args: args ?? {} }),
    listen: (event, callback) => {
      transport.listen();
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    dialog: {
      open: transport.local.open ?? ((options) => call({ kind: 'dialog.open', options })),
      save: transport.local.save ?? ((options) => call({ kind: 'dialog.save', options })),
    },
    opener: {
      openUrl: transport.local.openUrl ?? ((url) => call({ kind: 'opener.url', url })),
      revealItem: (path) => call({ kind: 'opener.reveal', path }),
    },
  });
  Object.defineProperty(window, '__BREVANTO__', { value: bridge });
})();
