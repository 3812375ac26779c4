// The three-node record store: a record is encrypted into a packet, the
// packet's text cut in three parts, and each node given two of them, so any
// two nodes rebuild it and no node holds it whole.
//
// Loads tell apart why they found nothing (`LoadStatus`); saves report how
// many nodes acknowledged them. A save counts as done once two nodes have
// acknowledged it: any two nodes hold all three parts.
import { encryptData, decryptData } from './crypto.js';

// Node k (0-based) keeps parts k and k+1 modulo 3.
export const NODE_PARTS = [
  [0, 1],
  [1, 2],
  [2, 0],
];

// Acknowledgements that make a save done.
export const SAVE_QUORUM = 2;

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

// Cuts a packet's text into three parts: two of ceil(L / 3) characters and
// the rest.
export function splitPacket(text) {
  const n = Math.ceil(text.length / 3);
  return [text.slice(0, n), text.slice(n, 2 * n), text.slice(2 * n)];
}

export function recordUrl(node, path, recordId) {
  return `${node.url}${path}?recordId=${encodeURIComponent(recordId)}`;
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
  FAILED: 'failed',
});

// All ways of taking one copy per index, the preferred copies first.
function* combinations(copies) {
  const [c0, c1, c2] = copies;
  for (const a of c0) for (const b of c1) for (const c of c2) yield a + b + c;
}

// `nodes`: [{url, name}] in node order. `getToken()`: the access token or
// null. `getFetch()`: the fetch to use for this call (chosen anew each time).
// `log`: where "Decrypt Failed", "Node Error" and "Save Failed" go.
// `setSyncText(text)`: the sync line that saveToNodes reports on.
export function createRecordStore({
  nodes,
  getToken,
  getFetch,
  log = console,
  setSyncText = () => {},
  timers = globalThis,
}) {
  const saveTails = new Map(); // record id → promise of the save last queued

  async function readNode(send, node, id, token) {
    let response;
    try {
      response = await send(recordUrl(node, '/api/getcurrent', id), {
        headers: { Authorization: 'Bearer ' + token },
      });
    } catch {
      return { answer: NodeAnswer.FAILED };
    }
    if (response.status === 401 || response.status === 403) return { answer: NodeAnswer.REFUSED };
    if (response.status === 404) return { answer: NodeAnswer.NOTHING };
    if (!response.ok) return { answer: NodeAnswer.FAILED };
    let body;
    try {
      body = await response.json();
    } catch {
      return { answer: NodeAnswer.FAILED };
    }
    if (Object.keys(Object(body)).length === 0 || body.parts === undefined)
      return { answer: NodeAnswer.NOTHING };
    return { answer: NodeAnswer.PARTS, parts: body.parts };
  }

  // Tries the copies the nodes sent until one combination decrypts. The
  // first tried is the one where a later node's copy of an index replaces an
  // earlier one's; the others matter when a node missed the newest save and
  // still holds parts of an older version beside two nodes with the new one.
  async function decryptJoined(copies, key, { knownPacket, quiet }) {
    let firstError = null;
    for (const text of combinations(copies)) {
      if (knownPacket !== undefined && text === knownPacket) {
        return { status: LoadStatus.VALUE, unchanged: true, packetText: text };
      }
      try {
        const packet = JSON.parse(text);
        const value = JSON.parse(await decryptData(key, packet));
        return { status: LoadStatus.VALUE, value, packetText: text, timestamp: packet.timestamp };
      } catch (error) {
        firstError ??= error;
      }
    }
    if (!quiet) log.error('Decrypt Failed', firstError);
    return { status: LoadStatus.DECRYPT_FAILED };
  }

  // Reads a record from the three nodes. Resolves to {status, value?,
  // packetText?, unchanged?}. With `knownPacket`, a stored packet equal to
  // it resolves to {status: VALUE, unchanged: true} without being decrypted.
  // `quiet` leaves a decryption failure for the caller to report. Rejects
  // only when a node answers with a `parts` member that is neither a list
  // nor a text.
  async function load(recordId, key, { knownPacket, quiet = false } = {}) {
    const token = getToken();
    if (!token) return { status: LoadStatus.NO_TOKEN };
    const id = recordId || 'default';
    const send = getFetch();
    const answers = await Promise.all(nodes.map((node) => readNode(send, node, id, token)));

    const gathered = [];
    for (const { answer, parts } of answers) {
      if (answer !== NodeAnswer.PARTS) continue;
      if (Array.isArray(parts)) gathered.push(...parts);
      else if (typeof parts !== 'string')
        throw new TypeError('a node answered with parts that are not a list');
    }
    if (gathered.length === 0) {
      const count = (kind) => answers.filter((a) => a.answer === kind).length;
      if (count(NodeAnswer.NOTHING) + count(NodeAnswer.PARTS) >= 2)
        return { status: LoadStatus.ABSENT };
      if (count(NodeAnswer.REFUSED) > 0) return { status: LoadStatus.REFUSED };
      return { status: LoadStatus.UNREACHABLE };
    }

    // Per index, the distinct copies, the last one seen first.
    const copies = [[], [], []];
    for (const part of gathered) {
      if (!part || typeof part !== 'object' || !('i' in part) || !part.d) continue;
      const list = copies[part.i];
      if (!list || typeof part.d !== 'string') continue;
      const at = list.indexOf(part.d);
      if (at !== -1) list.splice(at, 1);
      list.unshift(part.d);
    }
    if (copies.some((list) => list.length === 0)) return { status: LoadStatus.INCOMPLETE };
    return decryptJoined(copies, key, { knownPacket, quiet });
  }

  // A load for a record whose key is known to be right: a version that does
  // not decrypt is most likely one still arriving at the nodes, so it is read
  // again a few times before the failure counts (and is logged).
  async function loadSettled(recordId, key, { knownPacket } = {}) {
    for (let attempt = 0; ; attempt++) {
      const last = attempt === IN_FLUX_PAUSES_MS.length;
      const outcome = await load(recordId, key, { knownPacket, quiet: !last });
      if (outcome.status !== LoadStatus.DECRYPT_FAILED || last) return outcome;
      const pause = IN_FLUX_PAUSES_MS[attempt] * (0.8 + Math.random() * 0.4);
      await new Promise((resolve) => timers.setTimeout(resolve, pause));
    }
  }

  async function sendPacket(id, text, key, token) {
    const { iv, payload } = await encryptData(key, text);
    const packetText = JSON.stringify({ timestamp: Date.now(), iv, payload });
    const parts = splitPacket(packetText);
    const send = getFetch();
    const acks = await Promise.all(
      nodes.map(async (node, k) => {
        const body = JSON.stringify({ parts: NODE_PARTS[k].map((i) => ({ i, d: parts[i] })) });
        try {
          const response = await send(recordUrl(node, '/api/hereyouare', id), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
            body,
          });
          if (response.ok) return true;
          log.warn('Node Error', `${node.name} answered ${response.status}`);
        } catch (error) {
          log.warn('Node Error', error);
        }
        return false;
      }),
    );
    const acknowledged = acks.filter(Boolean).length;
    return { ok: acknowledged >= SAVE_QUORUM, acknowledged, packetText };
  }

  // Encrypts `value` and stores two of its three parts on each node. Saves of
  // one record go out one after the other, so every node receives them in the
  // same order. Resolves to {ok, acknowledged, packetText?, error?}; never
  // rejects. Without a token nothing is sent ({ok: false, noToken: true}).
  function save(recordId, value, key) {
    const token = getToken();
    if (!token) return Promise.resolve({ ok: false, acknowledged: 0, noToken: true });
    const id = recordId || 'default';
    let text;
    try {
      text = JSON.stringify(value);
      if (text === undefined) throw new TypeError('the record has no JSON form');
      if (!key) throw new TypeError('no key to encrypt the record with');
    } catch (error) {
      return Promise.resolve({ ok: false, acknowledged: 0, error });
    }
    const previous = saveTails.get(id) ?? Promise.resolve();
    const result = previous
      .then(() => sendPacket(id, text, key, token))
      .catch((error) => ({ ok: false, acknowledged: 0, error }));
    saveTails.set(id, result);
    result.then(() => {
      if (saveTails.get(id) === result) saveTails.delete(id);
    });
    return result;
  }

  // The load with the outcomes every client of the records speaks.
  async function loadFromNodes(recordId, key) {
    return publicOutcome(await load(recordId, key));
  }

  // A save that reports on the sync line: "Saving...", then "Synced" once
  // two nodes acknowledged it, "Save Failed" otherwise.
  async function saveToNodes(recordId, value, key) {
    if (!getToken()) return { ok: false, acknowledged: 0, noToken: true };
    setSyncText('Saving...');
    const result = await save(recordId, value, key);
    reportSave(result);
    return result;
  }

  function reportSave(result) {
    if (result.ok) {
      setSyncText('Synced');
      return;
    }
    setSyncText('Save Failed');
    log.error(
      'Save Failed',
      result.error ?? `${result.acknowledged} of ${nodes.length} nodes acknowledged the save`,
    );
  }

  const hasToken = () => Boolean(getToken());

  return { load, loadSettled, save, loadFromNodes, saveToNodes, hasToken };
}
