// Runs in the host's private script world of the main window's top frame, the
// only place where the host's message handler is reachable. Relays the page's
// bridge calls (JSON text in a DOM event) to the host and its answers back.
(() => {
  const handler = window.webkit?.messageHandlers?.['@HANDLER_NAME@'];
  if (!handler) return;
  const REPLY_EVENT = '@REPLY_EVENT@';
  // What the host answers for a call it drops: no reply reaches the page.
  const DROPPED = '@DROPPED_MARK@';

  function answer(detail) {
    document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail }));
  }

  // A call's id comes first in its text, as the bridge core writes it:
  // {"id":N,... . The rest is the host's to read: parsing the whole text here
  // too would cost a call with a large body as much again as the host's
  // reading of it.
  const ID = /^\{"id":(\d{1,15}),/;

  document.addEventListener('@CALL_EVENT@', (event) => {
    const message = event.detail;
    if (typeof message !== 'string') return;
    const match = ID.exec(message);
    if (!match) return;
    const id = Number(match[1]);
    handler.postMessage(message).then(
      (value) => {
        // The host's answer is JSON text already; it is passed on as it is.
        if (typeof value !== 'string' || value === DROPPED) return;
        answer(`{"id":${id},"ok":true,"value":${value}}`);
      },
      (error) => answer(JSON.stringify({ id, ok: false, error: String(error?.message ?? error) })),
    );
  });
})();
