/*
 * Holds the JavaScript added to pages. bridge_script defines window.cqShell. invoke posts {cmd,
 * args} as JSON to the cqShell WebKit message handler and resolves with the answer's value, or
 * rejects with its error as a string. listen keeps handlers per event and registers the event with
 * the host. dialog_script adds dialog functions, seal_script freezes both objects, and
 * deliver_event_body hands an event to __cqShellDeliver.
 */
#include "shell/bridge_script.hpp"

namespace cq::shell {

std::string_view bridge_script() {
    // deliver loops over a copy of the handlers, so a handler that unlistens during delivery does
    // not disturb the loop, and a throwing handler is logged while the rest still run. listen
    // registers locally before asking the host and removes the handler if the host refuses.
    return R"JS((() => {
  "use strict";
  const port = window.webkit.messageHandlers.cqShell;
  const post = port.postMessage.bind(port);
  const listeners = new Map();
  let nextId = 1;
  const call = async (cmd, args) => {
    let text;
    try {
      text = await post(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    }
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw String(answer.error);
  };
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const h of [...handlers.values()]) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__cqShellDeliver", { value: deliver });
  const cqShell = {
    invoke: (cmd, args = {}) => call(cmd, args),
    listen: (event, handler) => {
      event = String(event);
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      const unlisten = () => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
      };
      return call("plugin:event|listen", { event }).then(() => unlisten, (e) => {
        unlisten();
        throw e;
      });
    },
    createWindow: (label, options = {}) =>
      call("plugin:webview|create_webview_window", { label, options }).then(() => undefined),
    dialog: {},
  };
  Object.defineProperty(window, "cqShell", { value: cqShell, enumerable: true });
})();
)JS";
}

std::string_view dialog_script() {
    return R"JS((() => {
  "use strict";
  const dialog = window.cqShell.dialog;
  dialog.open = (options = {}) => window.cqShell.invoke("plugin:dialog|open", { options });
  dialog.save = (options = {}) => window.cqShell.invoke("plugin:dialog|save", { options });
  dialog.message = (message, options = {}) =>
    window.cqShell.invoke("plugin:dialog|message", { ...options, message: String(message) });
})();
)JS";
}

std::string_view seal_script() {
    // Has to run after dialog_script: once frozen, dialog can gain no more functions.
    return "Object.freeze(window.cqShell.dialog); Object.freeze(window.cqShell);\n";
}

std::string_view deliver_event_body() {
    // Expects `event` and `payload` bound where it runs, with payload as JSON text.
    return "const f = window.__cqShellDeliver; if (typeof f === 'function') "
           "f(event, JSON.parse(payload));";
}

}  // namespace cq::shell
