// The room's history in sealed pages.
//
// The room record (the head) holds the newest messages and, in `pages`, the
// list of the room's sealed pages, oldest first. A page is a record of its
// own holding a run of older messages; it never changes once written:
// - its identity is a digest of its whole content, so two members sealing
//   the same run write the same page and two different runs never share one;
// - on node k it is stored under a record id derived from the room's key,
//   its identity and k, so a node cannot name its parts on the other nodes
//   and nobody without the key can name it at all;
// - a reaction or deletion on a sealed message writes a new page whose
//   entry names every page it replaces (`was`, the page it was made from
//   first, its first ancestor last), and the head lists the new one instead.
//
// Page lists merge as a union in which an entry replaced by another listed
// entry is dropped, so a list written from an older copy loses nothing.
// Two entries of one lineage that do not replace each other (two members
// edited the same page at once) are both kept until a save merges them into
// one page (`mergeSiblingPages`).
import { bytesToBase64 } from './encoding.js';
import { PAGES_MEMBER, isPlainObject, messageKey } from './room-record.js';

// When the head holds more than `high` messages (or more than `highBytes`
// of them as JSON), its oldest are sealed until `low` remain, in pages of
// at most `pageMessages` messages and `pageBytes` bytes.
export const DEFAULT_SEAL_BOUNDS = Object.freeze({
  high: 200,
  low: 50,
  highBytes: 256 * 1024,
  lowBytes: 64 * 1024,
  pageMessages: 150,
  pageBytes: 1024 * 1024,
});

const PAGE_ID_PATTERN = /^[A-Za-z0-9_-]{43}$/;

function base64Url(bytes) {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The digests behind page identities and record ids, with WebCrypto.
// Replaceable (a simulation of the protocol passes deterministic ones).
export const pageHashing = {
  // SHA-256 of the page's text, base64url.
  async identity(text) {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return base64Url(new Uint8Array(digest));
  },
  // The vector a page is encrypted under: HMAC-SHA-256 under the room's
  // signing key of its identity, the first 12 bytes. Two members writing
  // one page write one packet, so the nodes never hold parts of two.
  async iv(sigKey, pageId) {
    const mac = await crypto.subtle.sign(
      'HMAC',
      sigKey,
      new TextEncoder().encode(`room page vector\u0000${pageId}`),
    );
    return new Uint8Array(mac).slice(0, 12);
  },
  // HMAC-SHA-256 under the room's signing key of the identity and the node.
  async recordIds(sigKey, pageId, nodeCount) {
    const ids = [];
    for (let k = 0; k < nodeCount; k++) {
      const mac = await crypto.subtle.sign(
        'HMAC',
        sigKey,
        new TextEncoder().encode(`room page\u0000${pageId}\u0000${k}`),
      );
      ids.push('p.' + base64Url(new Uint8Array(mac)));
    }
    return ids;
  },
};

// The value of a page holding `messages`; a copy of an earlier page names
// the first page of its lineage (`of`), so copies of two different pages
// never share an identity, even when both end up empty.
export function pageValue(messages, of) {
  return of === undefined ? { messages } : { messages, of };
}

// The text of a page value: what is encrypted and what its identity is the
// digest of.
export function pageText(value) {
  return JSON.stringify(value);
}

// The messages of a decrypted page value, or null when it is no page.
export function pageMessages(value) {
  return isPlainObject(value) && Array.isArray(value.messages) ? value.messages : null;
}

function isPageEntry(entry) {
  return (
    isPlainObject(entry) &&
    typeof entry.id === 'string' &&
    PAGE_ID_PATTERN.test(entry.id) &&
    (entry.was === undefined ||
      (Array.isArray(entry.was) && entry.was.every((id) => typeof id === 'string')))
  );
}

// The usable entries of a head's page list (anything else in it is left out).
export function pageEntries(record) {
  const list = isPlainObject(record) ? record[PAGES_MEMBER] : undefined;
  return Array.isArray(list) ? list.filter(isPageEntry) : [];
}

const sortKey = (entry) => (typeof entry.from === 'number' ? entry.from : -Infinity);

// The first page of the entry's lineage.
export function lineageRoot(entry) {
  return entry.was?.length ? entry.was[entry.was.length - 1] : entry.id;
}

// The place of an entry in the list: by the first message id of its run,
// then by lineage. Pages of one lineage share a place.
export function comparePlaces(a, b) {
  const fa = sortKey(a);
  const fb = sortKey(b);
  if (fa !== fb) return fa < fb ? -1 : 1;
  const ra = lineageRoot(a);
  const rb = lineageRoot(b);
  return ra === rb ? 0 : ra < rb ? -1 : 1;
}

// Entries in list order.
export function sortEntries(entries) {
  return [...entries].sort(
    (a, b) => comparePlaces(a, b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

// The union of page lists with every replaced entry dropped, in list order.
export function mergePageLists(...lists) {
  const byId = new Map();
  for (const list of lists)
    for (const entry of list) {
      const known = byId.get(entry.id);
      if (!known) byId.set(entry.id, entry);
      else if (entry.was?.some((id) => !known.was?.includes(id))) {
        // One page reached by two lineages' merges: it replaces both.
        const root = lineageRoot(known);
        const was = [...new Set([...(known.was ?? []), ...entry.was])].filter((id) => id !== root);
        byId.set(entry.id, { ...known, was: [...was, root] });
      }
    }
  const replaced = new Set();
  for (const entry of byId.values()) for (const id of entry.was ?? []) replaced.add(id);
  return sortEntries([...byId.values()].filter((entry) => !replaced.has(entry.id)));
}

export function sameEntryIds(a, b) {
  if (a.length !== b.length) return false;
  const ids = new Set(a.map((entry) => entry.id));
  return b.every((entry) => ids.has(entry.id));
}

// Groups of two or more listed entries of one lineage (none replaces another
// once the list is merged): each group is to be merged into one page.
export function siblingGroups(entries) {
  const byRoot = new Map();
  for (const entry of entries) {
    const root = lineageRoot(entry);
    if (!byRoot.has(root)) byRoot.set(root, []);
    byRoot.get(root).push(entry);
  }
  return [...byRoot.values()].filter((group) => group.length > 1);
}

// The entry of a new page holding `messages`, made from the pages `parents`
// (none for a fresh seal).
export function entryFor(id, messages, parents = []) {
  const ids = messages
    .filter(isPlainObject)
    .map((m) => m.id)
    .filter((v) => typeof v === 'number');
  const entry = { id, n: messages.length };
  const from = parents.length
    ? Math.min(...parents.map(sortKey))
    : ids.length
      ? Math.min(...ids)
      : undefined;
  if (from !== undefined && from !== -Infinity) entry.from = from;
  if (ids.length) entry.to = Math.max(...ids, ...parents.map((p) => p.to ?? -Infinity));
  if (parents.length) {
    // Every ancestor once, the first ancestor of all last.
    const roots = new Set(parents.map(lineageRoot));
    const was = [];
    for (const parent of parents)
      for (const id of [parent.id, ...(parent.was ?? [])])
        if (!was.includes(id) && !roots.has(id)) was.push(id);
    was.push(...roots);
    entry.was = was;
  }
  return entry;
}

// Whether a page of this entry may hold messages with ids in [low, high].
export function entryOverlaps(entry, low, high) {
  const from = typeof entry.from === 'number' ? entry.from : -Infinity;
  const to = typeof entry.to === 'number' ? entry.to : Infinity;
  return from <= high && to >= low;
}

// The messages of the head to seal, oldest first, or none while the head is
// within its high mark. Never empties the head. What is sealed fills whole
// pages where it can: a last, partly filled page stays in the head while
// the head is then within its high mark, so that the page list does not
// gain a small page at every seal.
export function messagesToSeal(messages, bounds = DEFAULT_SEAL_BOUNDS) {
  const sizes = messages.map((m) => JSON.stringify(m)?.length ?? 0);
  const total = sizes.reduce((a, b) => a + b, 0);
  if (messages.length <= bounds.high && total <= bounds.highBytes) return [];
  let keep = 0;
  let kept = 0;
  for (let i = messages.length - 1; i > 0; i--) {
    if (keep >= bounds.low || kept + sizes[i] > bounds.lowBytes) break;
    keep += 1;
    kept += sizes[i];
  }
  keep = Math.max(keep, 1);
  const sealed = messages.slice(0, messages.length - keep);
  const runs = pageRuns(sealed, bounds);
  const last = runs.at(-1);
  if (runs.length > 1 && last.length < bounds.pageMessages) {
    const staying = messages.length - sealed.length + last.length;
    const stayingBytes = sizes.slice(sealed.length - last.length).reduce((a, b) => a + b, 0);
    if (staying <= bounds.high && stayingBytes <= bounds.highBytes)
      return sealed.slice(0, sealed.length - last.length);
  }
  return sealed;
}

// Cuts a run of messages into page-sized runs.
export function pageRuns(messages, bounds = DEFAULT_SEAL_BOUNDS) {
  const runs = [];
  let run = [];
  let bytes = 0;
  for (const message of messages) {
    const size = JSON.stringify(message)?.length ?? 0;
    if (run.length && (run.length >= bounds.pageMessages || bytes + size > bounds.pageBytes)) {
      runs.push(run);
      run = [];
      bytes = 0;
    }
    run.push(message);
    bytes += size;
  }
  if (run.length) runs.push(run);
  return runs;
}

function reactionHas(message, emoji, handle) {
  const list = isPlainObject(message?.reactions) ? message.reactions[emoji] : undefined;
  return Array.isArray(list) && list.includes(handle);
}

function reactionPairs(message) {
  const pairs = [];
  if (!isPlainObject(message?.reactions)) return pairs;
  for (const [emoji, list] of Object.entries(message.reactions)) {
    if (!Array.isArray(list)) continue;
    for (const handle of list) pairs.push([emoji, handle]);
  }
  return pairs;
}

function setReaction(message, emoji, handle, present) {
  if (reactionHas(message, emoji, handle) === present) return message;
  const reactions = isPlainObject(message.reactions) ? message.reactions : {};
  const list = Array.isArray(reactions[emoji]) ? [...reactions[emoji]] : [];
  if (present) list.push(handle);
  else list.splice(list.indexOf(handle), 1);
  return { ...message, reactions: { ...reactions, [emoji]: list } };
}

// One page from several pages of one lineage, each made from `base` (their
// common ancestor's messages, or null when it cannot be read): a message
// missing from any of them was deleted there and is left out; each reaction is what the sibling that
// changed it made of it (with no base: present in any of them). Messages in
// the order of the first sibling, then any others.
export function mergeSiblingPages(siblings, base) {
  const baseByKey = new Map((base ?? []).map((m) => [messageKey(m), m]));
  const present = siblings.map((messages) => new Set(messages.map(messageKey)));
  const order = [];
  const seen = new Set();
  for (const messages of siblings)
    for (const message of messages) {
      const key = messageKey(message);
      if (seen.has(key)) continue;
      seen.add(key);
      order.push(key);
    }
  const result = [];
  for (const key of order) {
    const copies = siblings.map((messages) => messages.find((m) => messageKey(m) === key));
    const baseCopy = baseByKey.get(key);
    // The siblings hold one run: one that lacks a message deleted it.
    if (present.some((keys) => !keys.has(key))) continue;
    let merged = copies.find((c) => c !== undefined);
    if (!isPlainObject(merged)) {
      result.push(merged);
      continue;
    }
    const pairs = new Map();
    for (const copy of [baseCopy, ...copies])
      for (const [emoji, handle] of reactionPairs(copy))
        pairs.set(emoji + '\u0000' + handle, [emoji, handle]);
    for (const [emoji, handle] of pairs.values()) {
      const inBase = baseCopy !== undefined && reactionHas(baseCopy, emoji, handle);
      let value;
      if (base === null)
        value = copies.some((c) => c !== undefined && reactionHas(c, emoji, handle));
      else {
        const changed = copies.find(
          (c) => c !== undefined && reactionHas(c, emoji, handle) !== inBase,
        );
        value = changed === undefined ? inBase : !inBase;
      }
      merged = setReaction(merged, emoji, handle, value);
    }
    result.push(merged);
  }
  return result;
}
