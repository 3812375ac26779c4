// The open room's listen streams: one to each node. A node writes
// "data: UPDATE" into its stream when it stored new parts of the record; the
// room is then reloaded and what changed is merged in.
//
// A stream that ends while its room is open is opened again after a short
// growing delay, and the room is reloaded once it is back, so an announcement
// made in the gap is not missed. A node that refuses the token is not asked
// again. Stopping ends the streams and every pending re-open.

export const UPDATE_MARKER = 'data: UPDATE';
const REOPEN_FIRST_MS = 1000;
const REOPEN_MAX_MS = 30000;
// A stream that stayed open this long starts its delays from the first again.
const STEADY_STREAM_MS = 10000;

function jittered(ms) {
  return Math.round(ms * (0.8 + Math.random() * 0.4));
}

// `nodes`: [{url, name}]. `recordId`: the room's id. `getToken()`: the access
// token. `fetch`: the page's own fetch. `reload()`: reloads the room (one at a
// time per stream: the stream is not read while it runs). `log(kind, text)`:
// stream opens and ends. `clock`, `timers` can be replaced.
export function startSSEListeners({
  nodes,
  recordId,
  getToken,
  fetch,
  reload,
  log = () => {},
  clock = Date,
  timers = globalThis,
}) {
  const controllers = [];
  const reopenTimers = new Set();
  let stopped = false;

  function listen(node, attempt, reopened) {
    if (stopped) return;
    const controller = new AbortController();
    controllers.push(controller);
    const opened = clock.now();
    const url = `${node.url}/api/listen?recordId=${encodeURIComponent(recordId)}`;
    const request = fetch(url, {
      headers: { Authorization: 'Bearer ' + getToken(), Accept: 'text/event-stream' },
      signal: controller.signal,
    });
    read(node, request, reopened)
      .catch(() => 'failed')
      .then((ending) => {
        const at = controllers.indexOf(controller);
        if (at !== -1) controllers.splice(at, 1);
        if (stopped) return;
        if (ending === 'refused') {
          log('warn', `Listen stream to ${node.name} refused; not opened again`);
          return;
        }
        const steady = clock.now() - opened >= STEADY_STREAM_MS;
        const next = steady ? 0 : attempt + 1;
        const delay = jittered(Math.min(REOPEN_MAX_MS, REOPEN_FIRST_MS * 2 ** next));
        log('info', `Listen stream to ${node.name} ended; opening again in ${delay} ms`);
        const timer = timers.setTimeout(() => {
          reopenTimers.delete(timer);
          listen(node, next, true);
        }, delay);
        reopenTimers.add(timer);
      });
  }

  // Reads one stream to its end: 'ended', 'refused' or 'failed'.
  async function read(node, request, reopened) {
    const response = await request;
    if (response.status === 401 || response.status === 403) {
      await response.body?.cancel().catch(() => {});
      return 'refused';
    }
    if (!response.ok || !response.body) {
      await response.body?.cancel().catch(() => {});
      return 'failed';
    }
    log('info', `Listen stream to ${node.name} open`);
    // Anything announced while the stream was away is fetched now.
    if (reopened) await reload();
    const reader = response.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return 'ended';
      if (stopped) return 'ended';
      // Each chunk on its own: the nodes write the marker in one piece.
      const text = new TextDecoder().decode(value);
      if (text.includes(UPDATE_MARKER)) await reload();
    }
  }

  nodes.forEach((node) => listen(node, 0, false));

  return {
    // The abort controllers of the streams open now.
    controllers,
    stop() {
      stopped = true;
      for (const timer of reopenTimers) timers.clearTimeout(timer);
      reopenTimers.clear();
      for (const controller of controllers.splice(0)) controller.abort();
    },
  };
}
