// The page side of the command channel, injected into every page of the program's own origin before any
// page script runs. The contract is written down in BRIDGE.md beside this folder's CMakeLists.txt.
(() => {
  "use strict";
  if (window.__VORY__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vory;
  if (!channel) return;

  let nextCall = 1;
  let nextListener = 1;
  const pending = new Map();   // call id → { resolve, reject }
  const listeners = new Map(); // event name → Map(listener id → handler)

  const send = (command, args, builtin) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const message = { id, cmd: String(command), builtin: !!builtin };
      try {
        if (args instanceof Uint8Array) {
          message.bytes = args;
        } else {
          message.args = JSON.stringify(args === undefined ? {} : args);
        }
        channel.postMessage(message);
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message ? err.message : err));
      }
    });

  const transport = Object.freeze({
    invoke(command, args) {
      return send(command, args === undefined ? {} : args, false);
    },
    async listen(event, handler) {
      await send("event:listen", { event: String(event) }, true);
      const id = nextListener++;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      set.set(id, handler);
      return id;
    },
    async unlisten(event, id) {
      const set = listeners.get(event);
      if (set) set.delete(id);
      await send("event:unlisten", { event: String(event), id }, true);
    },
    emit(event, payload, targetLabel) {
      if (targetLabel === undefined || targetLabel === null) {
        return send("event:emit", { event: String(event), payload: payload === undefined ? null : payload }, true).then(() => undefined);
      }
      return send("event:emit_to", { target: String(targetLabel), event: String(event), payload: payload === undefined ? null : payload }, true).then(() => undefined);
    },
    appVersion() {
      return send("app:version", {}, true);
    },
    startDragging() {
      return send("window:start_dragging", {}, true).then(() => undefined);
    },
    builtin(command, args) {
      return send(command, args === undefined ? {} : args, true);
    },
  });

  const native = Object.freeze({
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const [id, handler] of [...set]) {
        try {
          handler({ event: name, id, payload });
        } catch (err) {
          console.error(err);
        }
      }
    },
  });

  Object.defineProperty(window, "__VORY__", { value: transport, writable: false, configurable: false });
  Object.defineProperty(window, "__VORY_NATIVE__", { value: native, writable: false, configurable: false });
})();
