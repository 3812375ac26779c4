// The three-node record store: a record is encrypted into a packet, the
// packet's text cut in three parts, and each node given two of them, so any
// two nodes rebuild it and no node holds it whole.
//
// Loads tell apart why they found nothing (`LoadStatus`); saves report how
// many nodes acknowledged them. A save counts as done once two nodes have
// acknowledged it: any two nodes hold all three parts.
import { tokenForNode } from './access-token.js';
import { encryptData, decryptData } from './crypto.js';

// The node's version of a record: sent with every read and store answer,
// and, on a store, the version the node must still hold for the store to
// be taken (0: no record).
export const VERSION_HEADER = 'Vondrel-Record-Version';
export const IF_VERSION_HEADER = 'Vondrel-If-Version';

// Node k (0-based) keeps parts k and k+1 modulo 3.
export const NODE_PARTS = [
  [0, 1],
  [1, 2],
  [2, 0],
];

// Acknowledgements that make a save done.
export const SAVE_QUORUM = 2;

// Earlier versions read from each node, at most, when the current ones make
// no whole packet.
export const EARLIER_VERSIONS_READ = 4;

// A read that meets the nodes in the middle of a save finds parts of
// different versions; `loadSettled` reads again after these pauses.
const IN_FLUX_PAUSES_MS = [100, 250, 500];

export const LoadStatus = Object.freeze({
  VALUE: 'value', // all three parts found and decrypted
  INCOMPLETE: 'incomplete', // some parts arrived, not all three indices
  ABSENT: 'absent', // at least two nodes answered that they hold nothing
  UNREACHABLE: 'unreachable', // too few nodes answered to tell
  REFUSED: 'refused', // no parts, and a node refused the token
  NO_TOKEN: 'no-token', // no access token: nothing was asked
  DECRYPT_FAILED: 'decrypt-failed',
});

// What the sync line says of a save: while it runs, and once it is done.
export const SyncText = Object.freeze({
  SAVING: 'Saving...',
  SYNCED: 'Synced',
  FAILED: 'Save Failed',
});

export function syncTextFor(saveResult) {
  return saveResult.ok ? SyncText.SYNCED : SyncText.FAILED;
}

// Cuts a packet's text into three parts: two of ceil(L / 3) characters and
// the rest.
export function splitPacket(text) {
  const n = Math.ceil(text.length / 3);
  return [text.slice(0, n), text.slice(n, 2 * n), text.slice(2 * n)];
}

export function recordUrl(node, path, recordId, before) {
  const url = `${node.url}${path}?recordId=${encodeURIComponent(recordId)}`;
  return before === undefined ? url : `${url}&before=${before}`;
}

// A record's id on node k: one id for all nodes, or a list of one per node.
function idOnNode(recordId, k) {
  const id = Array.isArray(recordId) ? recordId[k] : recordId;
  return id || 'default';
}

function versionOf(response) {
  const text = response.headers?.get?.(VERSION_HEADER);
  if (typeof text !== 'string' || !/^\d{1,16}$/.test(text)) return undefined;
  return Number(text);
}

// The outcome of a load in the form the rest of the system speaks: the value,
// null (incomplete, or no token), {isEmpty: true} (nothing found, whatever
// the reason) or {error: 'DECRYPT_FAILED'}.
export function publicOutcome(outcome) {
  switch (outcome.status) {
    case LoadStatus.VALUE:
      return outcome.value;
    case LoadStatus.INCOMPLETE:
    case LoadStatus.NO_TOKEN:
      return null;
    case LoadStatus.DECRYPT_FAILED:
      return { error: 'DECRYPT_FAILED' };
    default:
      return { isEmpty: true };
  }
}

// What one node said to a read.
const NodeAnswer = Object.freeze({
  PARTS: 'parts',
  NOTHING: 'nothing',
  REFUSED: 'refused',
  FAILED: 'failed', // unreachable, timed out, or nothing usable in the answer
});

// Every request to a node ends within these limits, answered or not.
export const READ_TIME_LIMIT_MS = 20000;
export const STORE_TIME_LIMIT_MS = 30000;
// Once two nodes have answered usably, the third is waited for this long.
export const THIRD_ANSWER_GRACE_MS = 250;
// A node stores bodies of at most 16 MiB; an answer is read no further than
// that and a little room for the JSON around the parts.
export const MAX_ANSWER_BYTES = 16 * 1024 * 1024 + 64 * 1024;

// The parts of one node's answer that can be trusted to be what they claim:
// an object with a `parts` list, each element {i, d} with `i` one of the
// indices that node keeps and `d` non-empty text; at most one copy per
// index. Returns null when the answer holds parts but none of them usable.
export function partsHeldBy(nodeIndex, body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return null;
  if (!Object.hasOwn(body, 'parts')) return [];
  if (!Array.isArray(body.parts)) return null;
  const held = NODE_PARTS[nodeIndex];
  const found = new Map(); // index → text
  for (const part of body.parts) {
    if (found.size === held.length) break;
    if (part === null || typeof part !== 'object' || Array.isArray(part)) continue;
    const { i, d } = part;
    if (!held.includes(i) || found.has(i)) continue; // `includes` compares values: no 1.5, "1" or "__proto__"
    if (typeof d !== 'string' || d.length === 0 || d.length > MAX_ANSWER_BYTES) continue;
    found.set(i, d);
  }
  if (found.size === 0 && body.parts.length > 0) return null;
  return [...found].map(([i, d]) => ({ i, d }));
}

// The body of `response` as text, refusing (throwing) once it passes
// `limit` bytes, without reading it further.
async function readBoundedText(response, limit) {
  const declared = Number(response.headers.get('content-length'));
  if (declared > limit || !response.body) {
    await response.body?.cancel().catch(() => {});
    if (declared > limit) throw new RangeError(`an answer of ${declared} bytes`);
    return '';
  }
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      await reader.cancel().catch(() => {});
      throw new RangeError(`an answer of more than ${limit} bytes`);
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

// All ways of taking one copy per index, the preferred copies first.
function* combinations(copies) {
  const [c0, c1, c2] = copies;
  for (const a of c0) for (const b of c1) for (const c of c2) yield a + b + c;
}

// `nodes`: [{url, name}] in node order. `getToken()`: the access token as
// entered, or null (each node is sent its own, js/access-token.js).
// `getFetch()`: the fetch to use for this call (chosen anew each time).
// `log`: where "Decrypt Failed", "Node Error" and "Save Failed" go.
// `setSyncText(text)`: the sync line that saveToNodes reports on.
// `cipher` ({encrypt, decrypt} as in js/crypto.js), `clock`, `timers` and
// `random` can be replaced.
export function createRecordStore(options) {
  const {
    nodes,
    getToken,
    getFetch,
    log = console,
    setSyncText = () => {},
    timers = globalThis,
  } = options;
  // Per node and record: the store on its way and the one waiting behind it.
  const lanes = new Map();
  // Per record: the save whose stores were last handed to the lanes.
  const saveTails = new Map();
  const {
    cipher = { encrypt: encryptData, decrypt: decryptData },
    clock = Date,
    random = Math.random,
  } = options;
  const idleWaiters = [];

  // `send` with an abort at `limitMs` and when `cancel` fires; `use(response)`
  // reads the answer within the same limit.
  async function request(send, url, init, limitMs, cancel, use) {
    const controller = new AbortController();
    const timer = timers.setTimeout(() => controller.abort(), limitMs);
    const onCancel = () => controller.abort();
    cancel?.addEventListener('abort', onCancel, { once: true });
    try {
      return await use(await send(url, { ...init, signal: controller.signal }));
    } finally {
      timers.clearTimeout(timer);
      cancel?.removeEventListener('abort', onCancel);
    }
  }

  // Node k's answer for the record: its current version, or with `before`
  // the newest version it keeps that is older than that one.
  async function readNode(send, k, recordId, entered, cancel, before) {
    const token = tokenForNode(entered, k);
    if (!token) return { answer: NodeAnswer.REFUSED };
    try {
      return await request(
        send,
        recordUrl(nodes[k], '/api/getcurrent', idOnNode(recordId, k), before),
        { headers: { Authorization: 'Bearer ' + token } },
        READ_TIME_LIMIT_MS,
        cancel,
        async (response) => {
          if (response.status === 401 || response.status === 403 || response.status === 404) {
            await response.body?.cancel().catch(() => {});
            return {
              answer: response.status === 404 ? NodeAnswer.NOTHING : NodeAnswer.REFUSED,
            };
          }
          if (!response.ok) {
            await response.body?.cancel().catch(() => {});
            return { answer: NodeAnswer.FAILED };
          }
          const version = versionOf(response);
          const parts = partsHeldBy(
            k,
            JSON.parse(await readBoundedText(response, MAX_ANSWER_BYTES)),
          );
          if (parts === null) return { answer: NodeAnswer.FAILED };
          return parts.length === 0
            ? { answer: NodeAnswer.NOTHING, version }
            : { answer: NodeAnswer.PARTS, parts, version };
        },
      );
    } catch {
      return { answer: NodeAnswer.FAILED };
    }
  }

  // Tries the copies the nodes sent until one combination decrypts. The
  // first tried is the one where a later node's copy of an index replaces an
  // earlier one's; the others matter when a node missed the newest save and
  // still holds parts of an older version beside two nodes with the new one.
  // Each node gives at most one copy of each of its two indices, so there
  // are at most eight combinations.
  async function decryptJoined(copies, key, { knownPacket, quiet }) {
    let firstError = null;
    for (const text of combinations(copies)) {
      if (knownPacket !== undefined && text === knownPacket) {
        return { status: LoadStatus.VALUE, unchanged: true, packetText: text };
      }
      try {
        const packet = JSON.parse(text);
        const value = JSON.parse(await cipher.decrypt(key, packet));
        return { status: LoadStatus.VALUE, value, packetText: text, timestamp: packet.timestamp };
      } catch (error) {
        firstError ??= error;
      }
    }
    if (!quiet) log.error('Decrypt Failed', firstError);
    return { status: LoadStatus.DECRYPT_FAILED };
  }

  // When the nodes' current parts make no whole packet (a save that reached
  // one node while another was behind leaves no two nodes with one version),
  // the newest packet that two nodes still keep among their earlier versions.
  // Reads up to EARLIER_VERSIONS_READ earlier versions from each node that
  // answered with parts; resolves to {packetText, value, timestamp} or null.
  async function recoverEarlier(send, recordId, key, token, answers, cancel) {
    const kept = answers.map((a) =>
      a?.answer === NodeAnswer.PARTS ? [{ version: a.version, parts: a.parts }] : [],
    );
    await Promise.all(
      kept.map(async (list, k) => {
        for (let step = 0; step < EARLIER_VERSIONS_READ; step++) {
          const before = list.at(-1)?.version;
          if (typeof before !== 'number' || before <= 1) return;
          const a = await readNode(send, k, recordId, token, cancel, before);
          if (a.answer !== NodeAnswer.PARTS || !(a.version < before)) return;
          list.push({ version: a.version, parts: a.parts });
        }
      }),
    );
    const partOf = (held, i) => held.parts.find((p) => p.i === i)?.d;
    let best = null;
    for (let a = 0; a < kept.length; a++) {
      for (let b = a + 1; b < kept.length; b++) {
        // Two nodes hold every index between them, one of them both.
        const shared = NODE_PARTS[a].find((i) => NODE_PARTS[b].includes(i));
        for (const x of kept[a]) {
          for (const y of kept[b]) {
            const d = partOf(x, shared);
            if (d === undefined || d !== partOf(y, shared)) continue;
            const text = [0, 1, 2].map((i) => partOf(x, i) ?? partOf(y, i)).join('');
            try {
              const packet = JSON.parse(text);
              if (best !== null && !(packet.timestamp > best.timestamp)) continue;
              const value = JSON.parse(await cipher.decrypt(key, packet));
              best = { packetText: text, value, timestamp: packet.timestamp };
            } catch {
              // Not a whole packet of this key.
            }
          }
        }
      }
    }
    return best;
  }

  // What the answers in hand make of the record (answers still missing are
  // undefined).
  async function judge(answers, key, options) {
    const count = (kind) => answers.filter((a) => a?.answer === kind).length;
    const answered = count(NodeAnswer.NOTHING) + count(NodeAnswer.PARTS);
    // Per index, the distinct copies, the last node's first.
    const copies = [[], [], []];
    for (const a of answers) {
      if (a?.answer !== NodeAnswer.PARTS) continue;
      for (const { i, d } of a.parts) {
        const at = copies[i].indexOf(d);
        if (at !== -1) copies[i].splice(at, 1);
        copies[i].unshift(d);
      }
    }
    let outcome;
    if (count(NodeAnswer.PARTS) === 0) {
      if (answered >= 2) outcome = { status: LoadStatus.ABSENT };
      else if (count(NodeAnswer.REFUSED) > 0) outcome = { status: LoadStatus.REFUSED };
      else outcome = { status: LoadStatus.UNREACHABLE };
    } else if (copies.some((list) => list.length === 0)) {
      outcome = { status: LoadStatus.INCOMPLETE };
    } else {
      outcome = await decryptJoined(copies, key, options);
    }
    return {
      ...outcome,
      answered,
      holdingNothing: count(NodeAnswer.NOTHING),
      // Nodes disagree on a part: they hold parts of different versions.
      crossed: copies.some((list) => list.length > 1),
      ...nodeStates(answers, outcome),
    };
  }

  // Whether an outcome is nodes holding parts of different versions and no
  // whole one: parts from two nodes or more that do not decrypt together
  // while the nodes disagree on one, or that miss an index.
  function brokenByCrossing(outcome) {
    if (outcome.answered - outcome.holdingNothing < 2) return false;
    if (outcome.status === LoadStatus.DECRYPT_FAILED) return outcome.crossed;
    return outcome.status === LoadStatus.INCOMPLETE;
  }

  // Per node, for an outcome: `holds[k]` true when node k holds exactly the
  // record found (or, when none was found, answered that it holds nothing),
  // false when it answered something else, null when it did not answer;
  // `versions[k]` the version node k answered with: undefined when it gave
  // no usable answer, null when it answered without naming one (a node of
  // an earlier release).
  function nodeStates(answers, outcome) {
    const found = outcome.status === LoadStatus.VALUE ? splitPacket(outcome.packetText) : null;
    const holds = answers.map((a, k) => {
      if (a?.answer === NodeAnswer.NOTHING) return outcome.status === LoadStatus.ABSENT;
      if (a?.answer !== NodeAnswer.PARTS) return null;
      if (!found) return false;
      return a.parts.length === NODE_PARTS[k].length && a.parts.every(({ i, d }) => found[i] === d);
    });
    const versions = answers.map((a, k) => (holds[k] === null ? undefined : (a.version ?? null)));
    return { holds, versions };
  }

  // Reads a record from the three nodes. Resolves to {status, answered,
  // holdingNothing, crossed, holds, versions, value?, packetText?, unchanged?};
  // `answered` counts the nodes that gave a usable answer, `holdingNothing`
  // those that answered that they hold nothing (`holds` and `versions`:
  // see nodeStates). Once two nodes have answered usably the third is given
  // a short grace; when the answers in hand give no value and no clear
  // absence, the load waits for the rest (each request has a time limit).
  // With `knownPacket`, a stored packet equal to it resolves to {status:
  // VALUE, unchanged: true} without being decrypted. `quiet` leaves a
  // decryption failure for the caller to report. With `recover`, when the
  // nodes' current parts make no whole packet but do not all agree, the
  // newest version that two nodes still keep among their earlier versions is
  // the value, marked `recovered` (no node holds it as its current version).
  // Never rejects: what a node answers is untrusted, and an answer that
  // cannot be used counts as none.
  async function load(recordId, key, { knownPacket, quiet = false, recover = false } = {}) {
    const token = getToken();
    if (!token) return { status: LoadStatus.NO_TOKEN, answered: 0 };
    const id = recordId;
    const send = getFetch();
    const cancel = new AbortController();
    const answers = new Array(nodes.length).fill(undefined);
    let usable = 0;
    let graceTimer = null;
    let wake = () => {};
    const pending = nodes.map((_, k) =>
      readNode(send, k, id, token, cancel.signal).then((a) => {
        answers[k] = a;
        if (a.answer === NodeAnswer.PARTS || a.answer === NodeAnswer.NOTHING) usable += 1;
        wake();
      }),
    );
    const all = Promise.all(pending);
    try {
      // Two usable answers, then the grace period, or every answer.
      await Promise.race([
        all,
        new Promise((resolve) => {
          wake = () => {
            if (usable >= 2 && graceTimer === null)
              graceTimer = timers.setTimeout(resolve, THIRD_ANSWER_GRACE_MS);
          };
        }),
      ]);
      const waiting = answers.includes(undefined);
      const early = await judge(answers, key, {
        knownPacket,
        quiet: quiet || waiting || recover,
      });
      if (early.status === LoadStatus.VALUE || early.status === LoadStatus.ABSENT) return early;
      if (waiting) await all;
      const outcome = waiting
        ? await judge(answers, key, { knownPacket, quiet: quiet || recover })
        : early;
      if (!recover || !brokenByCrossing(outcome)) return outcome;
      const found = await recoverEarlier(send, id, key, token, answers, cancel.signal);
      if (found === null) {
        if (!quiet && outcome.status === LoadStatus.DECRYPT_FAILED)
          log.error('Decrypt Failed', 'no version two nodes hold decrypts');
        return outcome;
      }
      const recovered = {
        status: LoadStatus.VALUE,
        value: found.value,
        packetText: found.packetText,
        timestamp: found.timestamp,
        recovered: true,
      };
      return { ...outcome, ...recovered, ...nodeStates(answers, recovered) };
    } finally {
      if (graceTimer !== null) timers.clearTimeout(graceTimer);
      cancel.abort(); // the requests still running are not needed any more
    }
  }

  // A load for a record whose key is known to be right: a version that does
  // not decrypt is most likely one still arriving at the nodes, so it is read
  // again a few times before the failure counts (and is logged, unless
  // `quiet`: the caller handles it). With `recover`, the last read looks for
  // the newest version two nodes still keep (see load).
  async function loadSettled(recordId, key, { knownPacket, quiet = false, recover = false } = {}) {
    for (let attempt = 0; ; attempt++) {
      const last = attempt === IN_FLUX_PAUSES_MS.length;
      const outcome = await load(recordId, key, {
        knownPacket,
        quiet: quiet || !last,
        recover: recover && last,
      });
      if (outcome.status !== LoadStatus.DECRYPT_FAILED || last) return outcome;
      const pause = IN_FLUX_PAUSES_MS[attempt] * (0.8 + random() * 0.4);
      await new Promise((resolve) => timers.setTimeout(resolve, pause));
    }
  }

  // Stores `body` on node k; with `ifVersion` only if the node still holds
  // that version. Resolves to {ok, version?, conflict?}.
  async function postParts(send, k, id, body, entered, ifVersion) {
    const node = nodes[k];
    const token = tokenForNode(entered, k);
    if (!token) {
      log.warn('Node Error', `${node.name}: the access token holds none for this node`);
      return { ok: false };
    }
    const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token };
    if (typeof ifVersion === 'number') headers[IF_VERSION_HEADER] = String(ifVersion);
    try {
      const answer = await request(
        send,
        recordUrl(node, '/api/hereyouare', id),
        { method: 'POST', headers, body },
        STORE_TIME_LIMIT_MS,
        null,
        async (response) => {
          await response.body?.cancel().catch(() => {});
          return { status: response.status, version: versionOf(response) };
        },
      );
      if (answer.status >= 200 && answer.status < 300) return { ok: true, version: answer.version };
      if (answer.status === 409 && typeof ifVersion === 'number')
        return { ok: false, conflict: true, version: answer.version };
      log.warn('Node Error', `${node.name} answered ${answer.status}`);
    } catch (error) {
      log.warn(
        'Node Error',
        `${node.name}: ${error?.name === 'AbortError' ? 'no answer in time' : error}`,
      );
    }
    return { ok: false };
  }

  // Hands a store of record `id` to node k. Stores to one node go out one
  // after the other, in the order they were handed over. A store still
  // waiting when a newer one of the same record arrives is not sent: the
  // newer one replaces it on that node, and its outcome is the newer one's.
  function storeOnNode(send, k, id, body, token, ifVersion) {
    const laneKey = `${k} ${id}`;
    let lane = lanes.get(laneKey);
    if (!lane) {
      lane = { busy: false, waiting: null };
      lanes.set(laneKey, lane);
    }
    return new Promise((resolve) => {
      const replaced = lane.waiting?.resolvers ?? [];
      lane.waiting = {
        run: () => postParts(send, k, id, body, token, ifVersion),
        resolvers: [...replaced, resolve],
      };
      pump(laneKey, lane);
    });
  }

  function pump(laneKey, lane) {
    if (lane.busy) return;
    const job = lane.waiting;
    if (!job) {
      lanes.delete(laneKey);
      if (lanes.size === 0) for (const resolve of idleWaiters.splice(0)) resolve();
      return;
    }
    lane.waiting = null;
    lane.busy = true;
    job.run().then((ok) => {
      for (const resolve of job.resolvers) resolve(ok);
      lane.busy = false;
      pump(laneKey, lane);
    });
  }

  // Resolves once no store is on its way to any node.
  function idle() {
    return lanes.size === 0
      ? Promise.resolve()
      : new Promise((resolve) => idleWaiters.push(resolve));
  }

  // Resolves once `quorum` of `stores` resolved true, or once too many
  // resolved false for that; the rest go on in the background.
  function firstAcknowledgements(stores) {
    return new Promise((resolve) => {
      let acknowledged = 0;
      let refused = 0;
      let conflicts = 0;
      for (const store of stores) {
        store.then(({ ok, conflict }) => {
          if (ok) acknowledged += 1;
          else refused += 1;
          if (conflict) conflicts += 1;
          if (acknowledged === SAVE_QUORUM || refused === stores.length - SAVE_QUORUM + 1)
            resolve({ ok: acknowledged >= SAVE_QUORUM, acknowledged, conflicts });
        });
      }
    });
  }

  // The body node k is sent of a packet.
  function nodeBody(parts, k) {
    return JSON.stringify({ parts: NODE_PARTS[k].map((i) => ({ i, d: parts[i] })) });
  }

  async function encryptAndHandOver(id, text, key, token, { ifVersions, only, iv: fixedIv }) {
    const { iv, payload } = await cipher.encrypt(key, text, fixedIv);
    // A packet of a fixed vector is a function of its content: its time is 0.
    const timestamp = fixedIv === undefined ? clock.now() : 0;
    const packetText = JSON.stringify({ timestamp, iv, payload });
    const parts = splitPacket(packetText);
    const send = getFetch();
    const stores = nodes.map((_, k) =>
      only !== undefined && !only.includes(k)
        ? Promise.resolve({ ok: false, skipped: true })
        : storeOnNode(send, k, idOnNode(id, k), nodeBody(parts, k), token, ifVersions?.[k]),
    );
    return { packetText, stores };
  }

  // Encrypts `value` and stores two of its three parts on each node. The
  // save is done once two nodes acknowledged it; the third store goes on in
  // the background. Saves of one record reach every node in the order they
  // were made. `ifVersions[k]` (optional): node k stores only if it still
  // holds that version of the record (null: a node that names no versions,
  // stored over as it is); with `onlyKnown`, a node without an entry there
  // (it did not answer) is not sent the save at all. `iv` (12 bytes, optional):
  // the vector to encrypt with, for records whose packet must depend on
  // their content alone. Resolves to {ok, acknowledged,
  // conflicts, packetText?, stores?, error?}, `stores[k]` a promise of
  // node k's own answer {ok, version?, conflict?}; never rejects. Without a
  // token nothing is sent ({ok: false, noToken: true}).
  function save(recordId, value, key, { ifVersions, onlyKnown = false, iv } = {}) {
    const token = getToken();
    if (!token) return Promise.resolve({ ok: false, acknowledged: 0, noToken: true });
    const id = recordId;
    let text;
    try {
      text = JSON.stringify(value);
      if (text === undefined) throw new TypeError('the record has no JSON form');
      if (!key) throw new TypeError('no key to encrypt the record with');
    } catch (error) {
      return Promise.resolve({ ok: false, acknowledged: 0, error });
    }
    // Encryption is asynchronous: the stores of each save are handed to the
    // nodes only after those of the save before it.
    const previous = saveTails.get(id) ?? Promise.resolve();
    const only = onlyKnown
      ? nodes.map((_, k) => k).filter((k) => ifVersions?.[k] !== undefined)
      : undefined;
    const handedOver = previous.then(() =>
      encryptAndHandOver(id, text, key, token, { ifVersions, only, iv }),
    );
    const tail = handedOver.then(
      () => {},
      () => {},
    );
    const tailKey = String(id);
    saveTails.set(tailKey, tail);
    tail.then(() => {
      if (saveTails.get(tailKey) === tail) saveTails.delete(tailKey);
    });
    return handedOver
      .then(async ({ packetText, stores }) => ({
        ...(await firstAcknowledgements(stores)),
        packetText,
        stores,
      }))
      .catch((error) => ({ ok: false, acknowledged: 0, error }));
  }

  // Writes a record's packet, as found by a load, back to the nodes `only`
  // (their parts of it, unconditionally): for records that never change,
  // whose every copy is as good as another. Resolves to how many took it.
  async function rewrite(recordId, packetText, only) {
    const token = getToken();
    if (!token) return 0;
    const parts = splitPacket(packetText);
    const send = getFetch();
    const answers = await Promise.all(
      only.map((k) =>
        storeOnNode(send, k, idOnNode(recordId, k), nodeBody(parts, k), token, undefined),
      ),
    );
    return answers.filter((a) => a.ok).length;
  }

  // The load with the outcomes every client of the records speaks.
  async function loadFromNodes(recordId, key) {
    return publicOutcome(await load(recordId, key));
  }

  // A save that reports on the sync line: "Saving...", then "Synced" once
  // two nodes acknowledged it, "Save Failed" otherwise.
  async function saveToNodes(recordId, value, key) {
    if (!getToken()) return { ok: false, acknowledged: 0, noToken: true };
    setSyncText(SyncText.SAVING);
    const result = await save(recordId, value, key);
    if (!result.ok)
      log.error(
        'Save Failed',
        result.error ?? `${result.acknowledged} of ${nodes.length} nodes acknowledged the save`,
      );
    setSyncText(syncTextFor(result));
    return result;
  }

  const hasToken = () => Boolean(getToken());

  return { load, loadSettled, save, rewrite, loadFromNodes, saveToNodes, hasToken, idle };
}
