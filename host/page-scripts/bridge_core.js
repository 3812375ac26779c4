// Placed into every page of the main window before the page's own scripts.
// The bridge core: the label of the window the page lives in, and invoke(),
// the one way the page calls into the host. A call travels as JSON text in a
// DOM event to the relay in the host's private script world, which hands it
// to the host and dispatches the answer back the same way. Every call
// carries this process's bridge key, filled in by the host; the host drops
// calls without it.
(() => {
  const KEY = '@BRIDGE_KEY@';
  const WINDOW_LABEL = '@WINDOW_LABEL@';
  const CALL_EVENT = '@CALL_EVENT@';
  const REPLY_EVENT = '@REPLY_EVENT@';

  const pending = new Map(); // call id → {resolve, reject}
  let nextId = 1;

  document.addEventListener(REPLY_EVENT, (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch {
      return;
    }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });

  // Calls `operation` ("group:operation") with `args`; resolves with the
  // host's answer or rejects with its error text (a plain string).
  function invoke(operation, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      // The id first: the relay reads it off the start of the text.
      const detail = JSON.stringify({ id, operation, key: KEY, args });
      document.dispatchEvent(new CustomEvent(CALL_EVENT, { detail }));
    });
  }

  Object.defineProperty(window, '__VONDREL_BRIDGE__', {
    value: Object.freeze({ windowLabel: WINDOW_LABEL, invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
