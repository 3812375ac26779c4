// Listen streams: one to each node, following one record (the open room) or
// many (every chat of the keychain). A node writes "data: UPDATE" into its
// stream when it stored new parts of a record followed; on a stream of many
// records a second data line names the record. The record is then reloaded
// and what changed is merged in.
//
// A stream that ends while its room is open is opened again after a short
// growing delay, and the room is reloaded once it is back, so an announcement
// made in the gap is not missed. A node that refuses the token is not asked
// again. Stopping ends the streams and every pending re-open.
import { tokenForNode } from './access-token.js';

export const UPDATE_MARKER = 'data: UPDATE';
// The data of an event that announces a change (its first data line).
const UPDATE_DATA = 'UPDATE';
// A line longer than this is no announcement; it is dropped, not kept growing.
const MAX_LINE_CHARS = 64 * 1024;
const REOPEN_FIRST_MS = 1000;
const REOPEN_MAX_MS = 30000;
// A stream that stayed open this long starts its delays from the first again.
const STEADY_STREAM_MS = 10000;
// A node that does not answer a listen request within this time, or whose
// stream stays silent this long (nodes send a keep-alive comment every 15 s
// by default), is given up on and the stream opened again.
export const LISTEN_ANSWER_LIMIT_MS = 20000;
export const LISTEN_SILENCE_LIMIT_MS = 90000;

// Reads a server-sent event stream as it arrives: text is taken line by line
// across chunks, and an event is complete at its blank line. `push(text)`
// returns the events that text completed, each {event, data, id}; an event
// without data, comment lines and fields other than these are passed over.
export function createEventStreamReader() {
  let pending = ''; // the start of a line not yet ended
  let fields = { event: '', data: [], id: undefined };

  function takeLine(line, events) {
    if (line === '') {
      if (fields.data.length > 0)
        events.push({
          event: fields.event || 'message',
          data: fields.data.join('\n'),
          id: fields.id,
        });
      fields = { event: '', data: [], id: undefined };
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const name = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (name === 'data' && fields.data.length < 64) fields.data.push(value);
    else if (name === 'event') fields.event = value;
    else if (name === 'id') fields.id = value;
  }

  return {
    push(text) {
      const events = [];
      pending += text;
      // Lines end at CRLF, LF or CR; a CR at the very end may be half of a CRLF.
      const lines = pending.split(/\r\n|\n|\r(?!$)/);
      pending = lines.pop();
      if (pending.length > MAX_LINE_CHARS) pending = '';
      for (const line of lines) takeLine(line, events);
      return events;
    },
  };
}

// Whether an event announces a change of the record: its data's first line
// is UPDATE, whatever other fields or data lines come with it.
export function announcesUpdate(event) {
  return event.data.split('\n', 1)[0] === UPDATE_DATA;
}

// The record's version on the node that an announcement names in its id
// (the store it announces), or undefined.
export function announcedVersion(event) {
  return /^\d{1,16}$/.test(event.id ?? '') ? Number(event.id) : undefined;
}

// The record an announcement on a stream of many records names (its second
// data line), or undefined.
export function announcedRecord(event) {
  const lines = event.data.split('\n', 3);
  return lines.length > 1 && lines[1] !== '' ? lines[1] : undefined;
}

// The newest announcement of each record among `events` (announcements
// that name no record, or one not followed, are passed over), as
// {node, version, recordId}.
function newestPerRecord(events, k, followed) {
  const newest = new Map();
  for (const event of events) {
    const recordId = announcedRecord(event);
    if (recordId === undefined || !followed.has(recordId)) continue;
    newest.set(recordId, { node: k, version: announcedVersion(event), recordId });
  }
  return [...newest.values()];
}

function jittered(ms) {
  return Math.round(ms * (0.8 + Math.random() * 0.4));
}

// `nodes`: [{url, name}]. `recordId`: the room's id; or `recordIds`, the ids
// of every record to follow on one stream per node. `getToken()`: the access
// token as entered (each node is sent its own). `fetch`: the page's own fetch.
// `reload(announced)`: reloads the record (the stream is not read while it
// runs); `announced` is {node, version} for an announcement of node `node`
// (`version` the record's version it names, or undefined), with `recordId`
// on a stream of many records; nothing for the reload after a stream opened
// again (then every record followed may have changed). `log(kind, text)`:
// stream opens and ends. `clock`, `timers` (the re-opening delays) and the
// two limits can be replaced.
export function startSSEListeners({
  nodes,
  recordId,
  recordIds,
  getToken,
  fetch,
  reload,
  log = () => {},
  clock = Date,
  timers = globalThis,
  answerLimitMs = LISTEN_ANSWER_LIMIT_MS,
  silenceLimitMs = LISTEN_SILENCE_LIMIT_MS,
}) {
  const controllers = [];
  const reopenTimers = new Set();
  let stopped = false;
  const followed = recordIds ? new Set(recordIds) : null;
  const query = followed
    ? `recordIds=${[...followed].map(encodeURIComponent).join(',')}`
    : `recordId=${encodeURIComponent(recordId)}`;

  function listen(node, k, attempt, reopened) {
    if (stopped) return;
    const token = tokenForNode(getToken(), k);
    if (!token) {
      log('warn', `No access token for ${node.name}; its listen stream is not opened`);
      return;
    }
    const controller = new AbortController();
    controllers.push(controller);
    const opened = clock.now();
    // Aborts the stream unless re-armed in time.
    let watchdog = null;
    const watch = (ms) => {
      clearTimeout(watchdog);
      watchdog = ms === null ? null : setTimeout(() => controller.abort(), ms);
    };
    watch(answerLimitMs);
    const url = `${node.url}/api/listen?${query}`;
    const request = fetch(url, {
      headers: {
        Authorization: 'Bearer ' + token,
        Accept: 'text/event-stream',
      },
      signal: controller.signal,
    });
    read(node, k, request, reopened, watch)
      .catch(() => 'failed')
      .then((ending) => {
        watch(null);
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
          listen(node, k, next, true);
        }, delay);
        reopenTimers.add(timer);
      });
  }

  // Reads one stream to its end: 'ended', 'refused' or 'failed'. `watch(ms)`
  // gives the stream that long to show it is alive (null: no limit).
  async function read(node, k, request, reopened, watch) {
    const response = await request;
    watch(null);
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
    const decoder = new TextDecoder();
    const events = createEventStreamReader();
    for (;;) {
      watch(silenceLimitMs);
      const { value, done } = await reader.read();
      watch(null);
      if (done) return 'ended';
      if (stopped) return 'ended';
      const announced = events
        .push(decoder.decode(value, { stream: true }))
        .filter(announcesUpdate);
      if (announced.length === 0) continue;
      if (followed) await Promise.all(newestPerRecord(announced, k, followed).map(reload));
      else await reload({ node: k, version: announcedVersion(announced.at(-1)) });
    }
  }

  nodes.forEach((node, k) => listen(node, k, 0, false));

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
