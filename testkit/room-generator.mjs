// Chat rooms made up for benchmarks and put on the nodes: deterministic
// message texts, ids and handles from a seed, messages signed and records
// sealed and stored the way the client does it (its own modules, from the
// staged interface files named by VONDREL_WWW).
//
//   const random = seededRandom(7);
//   const entry = { id: uuidFrom(random), name: 'Room', savedPass: 'room password' };
//   const { sigKey, encKey } = await derivedKeys(entry.savedPass, entry.id);
//   const record = await roomRecord({ count: 1000, seed: 7, sigKey });
//   const { packetText } = await putRecord(nodeUrls, token, entry.id, record, encKey);

import path from 'node:path';
import { pathToFileURL } from 'node:url';

/** Deterministic pseudo-random numbers in [0, 1): the same seed, the same room. */
export function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  'the a to and of in is it you that for on was with are this be have not at but we they what so ' +
  'can just do if about all there like one when get will up out my me your know think time how ' +
  'good yes no maybe tomorrow tonight meeting later morning today train late coffee lunch dinner ' +
  'call send file draft review notes plan trip weekend office home read fixed broken update build ' +
  'release shipping order photos again thanks sorry great sure okay weather rain sun soon ticket ' +
  'station friday monday budget invoice printer laptop battery password kitchen garden party music ' +
  'film book chapter question answer idea problem together everyone anyone nobody minutes hours'
).split(' ');

/** The names the messages come from; a room's user is one of them. */
export const HANDLES = ['ana', 'bruno', 'chen', 'dara', 'eli'];

/**
 * A message of 20–200 characters: words with a link now and then, the
 * first letter a capital (unless the text opens with a link), ending in
 * '.', '?' or '!'.
 */
export function messageText(random) {
  const target = 20 + Math.floor(random() * 181);
  let text = '';
  while (text.length < target) {
    const word =
      random() < 0.015
        ? `https://example.org/${Math.floor(random() * 1e6).toString(36)}`
        : WORDS[Math.floor(random() * WORDS.length)];
    text += (text ? ' ' : '') + word;
  }
  text = text.slice(0, target).trimEnd();
  if (!text.startsWith('https:')) text = text[0].toUpperCase() + text.slice(1);
  return random() < 0.3 ? text + (random() < 0.5 ? '?' : '!') : text + '.';
}

/** A version 4 UUID drawn from `random`. */
export function uuidFrom(random) {
  const hex = Array.from({ length: 32 }, () => Math.floor(random() * 16).toString(16));
  hex[12] = '4';
  hex[16] = (8 + Math.floor(random() * 4)).toString(16);
  const h = hex.join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

if (!process.env.VONDREL_WWW) throw new Error('set VONDREL_WWW to the staged interface files');
const clientModule = (file) =>
  import(pathToFileURL(path.join(process.env.VONDREL_WWW, 'js', file)).href);
const { signMessage } = await clientModule('crypto.js');
const { createRecordStore } = await clientModule('record-store.js');

const DAY_MS = 24 * 3600 * 1000;
const SIGN_BATCH = 512;

/**
 * A room record {messages, lastActive} of `count` chat messages signed with
 * `sigKey` as the client signs them, from `seed`. The first message is a
 * month ago, or as long ago as `count` messages at the longest spacing
 * take, so that none lies in the future; each next one follows after
 * `spacingMs` [min, max) ms (drawn). `lastActive` defaults to the last
 * message's time. `textAt(i)` may give message i a text of its own (the
 * drawn one is used where it gives none).
 */
export async function roomRecord({
  count,
  seed,
  sigKey,
  spacingMs = [1000, 251000],
  lastActive,
  textAt,
}) {
  const random = seededRandom(seed);
  const messages = [];
  let at = Date.now() - Math.max(30 * DAY_MS, count * spacingMs[1]);
  for (let i = 0; i < count; i++) {
    at += spacingMs[0] + Math.floor(random() * (spacingMs[1] - spacingMs[0]));
    const nonce = uuidFrom(random);
    const handle = HANDLES[Math.floor(random() * HANDLES.length)];
    const drawn = messageText(random);
    const message = {
      id: at,
      nonce,
      handle,
      text: textAt?.(i) ?? drawn,
      timestamp: new Date(at).toISOString(),
      reactions: {},
    };
    messages.push(message);
  }
  // Signed a batch at a time: WebCrypto's signatures run off the main thread.
  for (let i = 0; i < messages.length; i += SIGN_BATCH) {
    const batch = messages.slice(i, i + SIGN_BATCH);
    const signatures = await Promise.all(batch.map((m) => signMessage(m, sigKey)));
    batch.forEach((m, k) => (m.signature = signatures[k]));
  }
  return { messages, lastActive: lastActive ?? at };
}

/** The client's record store, used from outside the page, over `nodeUrls` with `token`. */
export function storeFor(nodeUrls, token) {
  return createRecordStore({
    nodes: nodeUrls.map((url, k) => ({ url, name: `Node ${k + 1}` })),
    getToken: () => token,
    getFetch: () => fetch,
    log: { error() {}, warn() {} },
  });
}

/**
 * Seals `value` with `encKey` and stores it on the nodes as the client
 * does (two parts on each); resolves once every node has answered, to the
 * save's outcome with its `packetText`. Throws when the save was refused.
 */
export async function putRecord(nodeUrls, token, recordId, value, encKey) {
  const store = storeFor(nodeUrls, token);
  const saved = await store.save(recordId, value, encKey);
  await store.idle();
  if (!saved.ok) {
    throw new Error(
      `${recordId} was not stored (${saved.acknowledged} acknowledgements)${saved.error ? `: ${saved.error}` : ''}`,
    );
  }
  return saved;
}
