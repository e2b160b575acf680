// Runs at the start of every page load, before the page's own scripts, and gives
// the page its bridge object: HostBridge.core.invoke(command, args) and
// HostBridge.event.listen(name, handler).
//
// Requests go to the native side as [document, id, command, argsJson] through one
// script message channel, in the order the page makes them. Answers and events
// come back in batches through __vtfwReceive([document, items]), in the order the
// native side produced them; `document` tells this page's batches from a previous
// page's.
(function () {
  'use strict';
  if (window.HostBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vtfw;
  if (!channel) return;

  const documentId = (function () {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, function (b) { return b.toString(16).padStart(2, '0'); }).join('');
  })();
  let nextRequest = 1;
  let nextHandler = 1;
  const pending = new Map();  // request id -> {resolve, reject, settled}
  const listeners = new Map();  // event name -> Map(handler id -> function)

  function send(command, args, settled) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      if (typeof text !== 'string') {
        reject('the arguments of ' + command + ' cannot be sent as JSON');
        return;
      }
      const id = nextRequest++;
      pending.set(id, { resolve: resolve, reject: reject, settled: settled });
      try {
        channel.postMessage([documentId, id, String(command), text]);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function invoke(command, args) {
    return send(command, args, null);
  }

  function unlisten(name, id) {
    const handlers = listeners.get(name);
    if (!handlers || !handlers.delete(id)) return Promise.resolve();
    if (handlers.size === 0) listeners.delete(name);
    return send('event:unlisten', { event: name, handler: id }, null).then(function () {});
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('event.listen needs a handler function');
    name = String(name);
    const id = nextHandler++;
    // The handler starts with the answer to its request, inside the batch that
    // carries it: it sees exactly the events sent after the subscription was made.
    return send('event:listen', { event: name, handler: id }, function (ok) {
      if (!ok) return;
      let handlers = listeners.get(name);
      if (!handlers) {
        handlers = new Map();
        listeners.set(name, handlers);
      }
      handlers.set(id, handler);
    }).then(function () {
      return function () {
        return unlisten(name, id);
      };
    });
  }

  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const [id, handler] of handlers) {
      try {
        handler({ event: name, id: id, payload: payload });
      } catch (e) {
        // Reported on its own so that one failing handler does not stop the batch.
        setTimeout(function () { throw e; });
      }
    }
  }

  function settle(id, ok, value) {
    const request = pending.get(id);
    if (!request) return;
    pending.delete(id);
    if (request.settled) request.settled(ok);
    if (ok) request.resolve(value);
    else request.reject(value);
  }

  Object.defineProperty(window, '__vtfwReceive', {
    value: function (message) {
      const batch = message[1];
      if (message[0] !== documentId) return;
      for (let i = 0; i < batch.length; i++) {
        const item = batch[i];
        if (item[0] === 1) deliver(item[1], item[2]);
        else settle(item[1], item[2], item[3]);
      }
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });

  Object.defineProperty(window, 'HostBridge', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
