// Rooms of any size put on the nodes for the benchmarks, in either form a
// client writes: one record holding every message (the form before sealed
// pages), or the head and its sealed pages as the client leaves them after
// a seal (js/room-pages.js). The pages are written with the client's own
// modules from the staged interface files (VONDREL_WWW): page identities,
// per-node record ids and the page list come from `pageHashing`,
// `pageRuns` and `RoomHistory.write`, the packets from `createRecordStore`.
//
//   const keys = await derivedKeys(entry.savedPass, entry.id);   // argon2-reference.mjs
//   const record = await roomRecord({ count: 100000, seed: 7, sigKey: keys.sigKey });
//   const room = await putRoom({ form: 'paged', urls, token, chatId: entry.id, keys,
//                                messages: record.messages, headMessages: 186 });
//   room.head, room.entries, room.sizes
//   const back = await readRoom({ urls, token, chatId: entry.id, keys });  // every message
//
//   const before = await nodeTraffic(nodes);     // nodes started with --metrics-listen
//   ...                                          // a send, say
//   trafficBetween(before, await nodeTraffic(nodes));  // {stores, sentBytes, reads, receivedBytes}
//
// A paged room of 100,000 messages is some 670 pages, each stored on three
// nodes; `concurrency` pages are on their way at once, each counted as
// written once all three nodes took it.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { metricValue } from './node-api.mjs';
import { putRecord, storeFor } from './room-generator.mjs';

export const ROOM_FORMS = Object.freeze(['paged', 'one-record']);

// The client's modules, loaded on first use. An interface of the
// one-record form has no page modules: `paged` is false there.
let client;
async function clientModules() {
  if (!client) {
    const load = (file) =>
      import(pathToFileURL(path.join(process.env.VONDREL_WWW, 'js', file)).href);
    const [record, store] = await Promise.all(['room-record.js', 'record-store.js'].map(load));
    let pages = null;
    try {
      pages = { ...(await load('room-history.js')), ...(await load('room-pages.js')) };
    } catch (error) {
      if (error.code !== 'ERR_MODULE_NOT_FOUND') throw error;
    }
    client = { ...record, ...store, ...pages, paged: pages !== null };
  }
  return client;
}

// The page modules, or an error naming the interface that lacks them.
async function pageModules() {
  const c = await clientModules();
  if (!c.paged)
    throw new Error(`${process.env.VONDREL_WWW} has no sealed pages (js/room-pages.js)`);
  return c;
}

const quiet = { error() {}, warn() {}, log() {} };

// Runs `work(item, index)` for every item, at most `limit` at a time.
async function eachLimited(items, limit, work) {
  const results = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const at = next++;
      results[at] = await work(items[at], at);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return results;
}

// The client's record store that counts a save done only once every node
// took it: what the generator hands RoomHistory, so that `concurrency`
// bounds the stores on their way.
function storeTakenEverywhere(urls, token) {
  const store = storeFor(urls, token);
  return {
    ...store,
    async save(recordId, value, key, options) {
      const result = await store.save(recordId, value, key, options);
      const answers = await Promise.all(result.stores ?? []);
      const refused = answers.filter((answer) => !answer.ok).length;
      if (!result.ok || refused > 0) {
        throw new Error(
          `a page was not stored on every node (${refused} refusals)` +
            (result.error ? `: ${result.error}` : ''),
        );
      }
      return result;
    },
  };
}

/** The client's own bounds for sealing the head (js/room-pages.js). */
export async function sealBoundsOf() {
  return (await pageModules()).DEFAULT_SEAL_BOUNDS;
}

/**
 * How many messages the client leaves in the head when it seals a history
 * of `messages` at once (the low mark, within its byte bound), with the
 * client's bounds (`bounds`, default its own).
 */
export async function headAfterSeal(messages, bounds) {
  const { DEFAULT_SEAL_BOUNDS, messagesToSeal } = await pageModules();
  return messages.length - messagesToSeal(messages, bounds ?? DEFAULT_SEAL_BOUNDS).length;
}

/**
 * How many messages a paged room of `count` messages should keep in its
 * head so that its `sendNumber`-th next send (1-based) is the one that
 * seals, with the client's own bounds.
 */
export async function headMessagesSealingAt(count, sendNumber) {
  const bounds = await sealBoundsOf();
  return Math.min(count, Math.max(bounds.low, bounds.high + 1 - sendNumber));
}

/**
 * Puts the room of `messages` (oldest first) on the nodes `urls` with
 * `token` under `chatId`, sealed with `keys` ({encKey, sigKey}, the room's
 * AES-GCM and HMAC keys):
 *
 * - form 'one-record': one record {messages, lastActive} (two parts on each
 *   node), as clients before sealed pages wrote every room;
 * - form 'paged': the newest `headMessages` (default: as many as the
 *   client's seal leaves) in the head, the older ones in pages of the
 *   client's page size, oldest first, as the client's seal of the whole
 *   history writes them; the pages first, then the head that lists them.
 *
 * Resolves to {form, head, entries, sizes}: the head record as stored, its
 * page entries, and the sizes (messages, head JSON bytes, head packet
 * characters, pages, page packet characters in all).
 */
export async function putRoom({
  form = 'paged',
  urls,
  token,
  chatId,
  keys,
  messages,
  lastActive,
  headMessages,
  bounds,
  concurrency = 8,
}) {
  if (!ROOM_FORMS.includes(form)) throw new Error(`no room form "${form}"`);
  const last = lastActive ?? messages.at(-1)?.id ?? Date.now();
  if (form === 'one-record') {
    const head = { messages, lastActive: last };
    const saved = await putRecord(urls, token, chatId, head, keys.encKey);
    return {
      form,
      head,
      entries: [],
      sizes: {
        messages: messages.length,
        headMessages: messages.length,
        headJsonBytes: Buffer.byteLength(JSON.stringify(head)),
        headPacketChars: saved.packetText.length,
        pages: 0,
        pagePacketChars: 0,
      },
    };
  }

  const c = await pageModules();
  const sealBounds = bounds ?? c.DEFAULT_SEAL_BOUNDS;
  const kept = Math.min(
    messages.length,
    Math.max(1, headMessages ?? (await headAfterSeal(messages, sealBounds))),
  );
  const older = messages.slice(0, messages.length - kept);
  const store = storeTakenEverywhere(urls, token);
  let pagePacketChars = 0;
  const counting = {
    ...store,
    async save(...args) {
      const result = await store.save(...args);
      pagePacketChars += result.packetText.length;
      return result;
    },
  };
  const history = new c.RoomHistory({
    store: counting,
    hashing: c.pageHashing,
    bounds: sealBounds,
    nodeCount: urls.length,
    log: quiet,
  });
  history.setKeys(keys.encKey, keys.sigKey);
  const runs = c.pageRuns(older, sealBounds);
  const entries = await eachLimited(runs, concurrency, async (run, k) => {
    const entry = await history.write(run);
    if (!entry) throw new Error(`page ${k + 1} of ${runs.length} was not written`);
    return entry;
  });

  const head = { messages: messages.slice(messages.length - kept), lastActive: last };
  if (entries.length) {
    head[c.PAGES_MEMBER] = c.sortEntries(entries);
    head[c.FORMAT_MEMBER] = c.ROOM_FORMAT;
  }
  const saved = await putRecord(urls, token, chatId, head, keys.encKey);
  return {
    form,
    head,
    entries: head[c.PAGES_MEMBER] ?? [],
    sizes: {
      messages: messages.length,
      headMessages: kept,
      headJsonBytes: Buffer.byteLength(JSON.stringify(head)),
      headPacketChars: saved.packetText.length,
      pages: entries.length,
      pagePacketChars,
    },
  };
}

/**
 * Reads a room back from the nodes as a client of sealed pages reads it:
 * the head, then every page it lists (through the client's RoomHistory,
 * which checks each page's identity). Resolves to {head, entries,
 * messages}, `messages` every message of the head and the pages once, in
 * the order of their ids. Throws when the head or a page cannot be read.
 */
export async function readRoom({ urls, token, chatId, keys, concurrency = 8 }) {
  const c = await clientModules();
  const store = storeFor(urls, token);
  const outcome = await store.loadSettled(chatId, keys.encKey);
  if (outcome.status !== c.LoadStatus.VALUE) throw new Error(`the room's head: ${outcome.status}`);
  const head = outcome.value;
  const listed = Array.isArray(head.pages) && head.pages.length > 0;
  const entries = listed ? (await pageModules()).pageEntries(head) : [];
  const byKey = new Map();
  if (entries.length) {
    const history = new c.RoomHistory({ store, nodeCount: urls.length, log: quiet });
    history.setKeys(keys.encKey, keys.sigKey);
    const pages = await eachLimited(entries, concurrency, (entry) => history.read(entry));
    const missing = pages.filter((page) => page === null).length;
    if (missing)
      throw new Error(`${missing} of the room's ${entries.length} pages could not be read`);
    for (const page of pages) for (const m of page) byKey.set(c.messageKey(m), m);
    await store.idle();
  }
  for (const m of head.messages ?? []) byKey.set(c.messageKey(m), m);
  const messages = [...byKey.values()].sort((a, b) => (a.id ?? 0) - (b.id ?? 0));
  return { head, entries, messages };
}

/**
 * The nodes' counters of record traffic, summed over `nodes` (each started
 * with --metrics-listen; `metricsUrl`): stores taken and the bytes of their
 * bodies, reads answered and the bytes of their answers.
 */
export async function nodeTraffic(nodes) {
  const texts = await Promise.all(
    nodes.map(async (node) => {
      if (!node.metricsUrl) throw new Error('a node without --metrics-listen');
      const response = await fetch(`${node.metricsUrl}/metrics`, {
        signal: AbortSignal.timeout(10000),
      });
      return response.text();
    }),
  );
  const sum = (name) => texts.reduce((total, text) => total + (metricValue(text, name) ?? NaN), 0);
  return {
    stores: sum('vondrel_stores_total'),
    storeBytes: sum('vondrel_store_bytes_total'),
    reads: sum('vondrel_reads_total'),
    readBytes: sum('vondrel_read_bytes_total'),
  };
}

/** What the nodes took and answered between two `nodeTraffic` readings. */
export function trafficBetween(before, after) {
  return {
    stores: after.stores - before.stores,
    sentBytes: after.storeBytes - before.storeBytes,
    reads: after.reads - before.reads,
    receivedBytes: after.readBytes - before.readBytes,
  };
}
