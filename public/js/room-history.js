// A room's sealed pages as one member holds them: the pages read or written
// so far, reading them (and healing the nodes that lack one), writing new
// ones, and what a save makes of the page list — seals, and copies of pages
// whose messages were reacted to or deleted (js/room-pages.js has the
// format and the rules).
import { LoadStatus } from './record-store.js';
import { applyIntents, isPlainObject, messageKey } from './room-record.js';
import {
  DEFAULT_SEAL_BOUNDS,
  comparePlaces,
  entryFor,
  entryOverlaps,
  messagesToSeal,
  pageHashing,
  pageMessages,
  pageRuns,
  pageText,
  pageValue,
  lineageRoot,
  siblingGroups,
  sortEntries,
  mergeSiblingPages,
} from './room-pages.js';

// Pages read or written at once.
const PAGE_CONCURRENCY = 4;

// Runs `work(item)` for every item, at most `limit` at a time.
async function eachLimited(items, limit, work) {
  const results = new Array(items.length);
  let next = 0;
  async function lane() {
    while (next < items.length) {
      const at = next++;
      results[at] = await work(items[at]);
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return results;
}

// The range of numeric message ids in `messages`, or null.
function idRange(messages) {
  let low = Infinity;
  let high = -Infinity;
  for (const m of messages) {
    if (!isPlainObject(m) || typeof m.id !== 'number') continue;
    low = Math.min(low, m.id);
    high = Math.max(high, m.id);
  }
  return low <= high ? [low, high] : null;
}

export class RoomHistory {
  // `store`: the record store. `hashing`: page identities and record ids
  // (js/room-pages.js `pageHashing`). `bounds`: when to seal.
  constructor({
    store,
    hashing = pageHashing,
    bounds = DEFAULT_SEAL_BOUNDS,
    nodeCount = 3,
    log = console,
  }) {
    this.store = store;
    this.hashing = hashing;
    this.bounds = bounds;
    this.nodeCount = nodeCount;
    this.log = log;
    this.encKey = null;
    this.sigKey = null;
    // Pages this member read or wrote: identity → {messages, keys}.
    this.pages = new Map();
    this.recordIdsOf = new Map(); // identity → promise of the per-node record ids
    this.reading = new Map(); // identity → promise of the read on its way
    // The oldest page shown: entries from it on (in list order) belong to
    // what the view shows. `null` with `shownAfter`: only pages after that
    // entry (the newest when the room was opened) are shown.
    this.shownFrom = null;
    this.shownAfter = null;
    this.loadingOlder = false;
  }

  setKeys(encKey, sigKey) {
    this.encKey = encKey;
    this.sigKey = sigKey;
  }

  // The view starts at the head: pages sealed later are shown, older ones
  // when `loadOlder` reads them.
  startAtHead(entries) {
    this.shownFrom = null;
    this.shownAfter = entries.length ? entries[entries.length - 1] : null;
  }

  recordIds(id) {
    let ids = this.recordIdsOf.get(id);
    if (!ids) {
      ids = this.hashing.recordIds(this.sigKey, id, this.nodeCount);
      this.recordIdsOf.set(id, ids);
    }
    return ids;
  }

  #keep(id, messages) {
    this.pages.set(id, { messages, keys: new Set(messages.map(messageKey)) });
  }

  // Reads the page of `entry`. Resolves to its messages, or null when it
  // cannot be read now. A page whose content does not have its identity is
  // no page of this room. Nodes that lack the page, or hold something else
  // under its id, are given their parts of it again.
  read(entry) {
    const kept = this.pages.get(entry.id);
    if (kept) return Promise.resolve(kept.messages);
    let reading = this.reading.get(entry.id);
    if (!reading) {
      reading = this.#readFromNodes(entry).finally(() => this.reading.delete(entry.id));
      this.reading.set(entry.id, reading);
    }
    return reading;
  }

  async #readFromNodes(entry) {
    const ids = await this.recordIds(entry.id);
    const outcome = await this.store.loadSettled(ids, this.encKey);
    if (outcome.status !== LoadStatus.VALUE) return null;
    const messages = pageMessages(outcome.value);
    if (!messages || (await this.hashing.identity(pageText(outcome.value))) !== entry.id) {
      this.log.warn('A page of the room does not match its listing; left out');
      return null;
    }
    this.#keep(entry.id, messages);
    const lacking = outcome.holds.flatMap((holds, k) => (holds === false ? [k] : []));
    if (lacking.length) this.store.rewrite(ids, outcome.packetText, lacking);
    return messages;
  }

  // Reads every entry of `entries` not held yet.
  readAll(entries) {
    return eachLimited(entries, PAGE_CONCURRENCY, (entry) => this.read(entry));
  }

  // Writes a page of `messages` made from the pages `parents` (none for a
  // seal). Resolves to its entry once two nodes hold it, else null.
  async write(messages, parents = []) {
    const text = pageText(
      pageValue(messages, parents.length ? lineageRoot(parents[0]) : undefined),
    );
    // The messages are the head's own objects, which may change in place
    // while the digests are computed: what is stored is the text digested.
    const value = JSON.parse(text);
    const id = await this.hashing.identity(text);
    const entry = entryFor(id, messages, parents);
    if (!this.pages.has(id)) {
      const ids = await this.recordIds(id);
      const iv = this.hashing.iv ? await this.hashing.iv(this.sigKey, id) : undefined;
      const result = await this.store.save(ids, value, this.encKey, { iv });
      if (!result.ok) return null;
      this.#keep(id, value.messages);
    }
    return entry;
  }

  // The messages of `entry` as held: its own page, or else the newest page
  // it replaced that is held (its messages until the newer one is read).
  contentOf(entry) {
    for (const id of [entry.id, ...(entry.was ?? [])]) {
      const kept = this.pages.get(id);
      if (kept) return kept;
    }
    return null;
  }

  // Keys of the messages in the listed pages that have been read: messages
  // the head no longer needs.
  sealedKeys(entries) {
    const keys = new Set();
    for (const entry of entries) {
      const kept = this.pages.get(entry.id);
      if (kept) for (const key of kept.keys) keys.add(key);
    }
    return keys;
  }

  // Before a merge with the head's `messages`: reads the listed pages not
  // held yet that may hold any of them, so that what is sealed is known.
  async readOverlapping(entries, messages) {
    const range = idRange(messages);
    if (!range) return;
    await this.readAll(
      entries.filter((e) => !this.pages.has(e.id) && entryOverlaps(e, range[0], range[1])),
    );
  }

  #isShown(entry) {
    if (this.shownFrom) return comparePlaces(entry, this.shownFrom) >= 0;
    if (this.shownAfter) return comparePlaces(entry, this.shownAfter) > 0;
    return true;
  }

  // The listed entries whose messages the view shows.
  shownEntries(entries) {
    return entries.filter((entry) => this.#isShown(entry));
  }

  // Reads the shown pages not held yet (another member's seal or edit).
  readShown(entries) {
    return this.readAll(this.shownEntries(entries).filter((e) => !this.pages.has(e.id)));
  }

  hasOlder(entries) {
    return entries.some((entry) => !this.#isShown(entry));
  }

  // Reads the newest page not shown yet and shows it from then on.
  // Resolves to whether one was read.
  async loadOlder(entries) {
    const older = entries.filter((entry) => !this.#isShown(entry));
    if (!older.length) return false;
    const entry = older[older.length - 1];
    this.loadingOlder = true;
    try {
      const messages = entry.was?.some((id) => this.pages.has(id))
        ? this.contentOf(entry).messages
        : await this.read(entry);
      if (messages === null) return false;
      this.shownFrom = entry;
      this.shownAfter = null;
      return true;
    } finally {
      this.loadingOlder = false;
    }
  }

  // What a save makes of the head `record` (its `pages` merged already):
  // pages of one lineage merged into one; pages whose messages carry
  // reaction decisions (`intents`), were deleted (`deleted`) or are held by
  // an earlier page too, copied with that change; the head sealed down to
  // its low mark when it passed its high mark. Writes every new page
  // (`targets`: keys of sealed messages with changes not saved yet, whose
  // pages are read first). Resolves to {pages, messages} for the head, or
  // null when a page could not be read or written.
  async prepare(record, { intents, deleted, targets }) {
    let entries = record.pages;
    // Pages of targets replaced by pages not read yet.
    const needed = entries.filter(
      (entry) =>
        !this.pages.has(entry.id) &&
        entry.was?.some((id) => [...targets].some((key) => this.pages.get(id)?.keys.has(key))),
    );
    if ((await this.readAll(needed)).includes(null)) return null;

    for (const group of siblingGroups(entries)) {
      const contents = await this.readAll(group);
      if (contents.includes(null)) return null;
      const base = await this.#commonAncestor(group);
      const merged = await this.write(mergeSiblingPages(contents, base), group);
      if (!merged) return null;
      const ids = new Set(group.map((e) => e.id));
      entries = sortEntries([...entries.filter((e) => !ids.has(e.id)), merged]);
    }

    const seen = new Set();
    const next = [];
    for (const entry of entries) {
      const kept = this.pages.get(entry.id);
      if (!kept) {
        next.push(entry);
        continue;
      }
      let changed = false;
      const messages = [];
      for (const message of kept.messages) {
        const key = messageKey(message);
        if (deleted.has(key) || seen.has(key)) {
          changed = true;
          continue;
        }
        seen.add(key);
        const withIntents = applyIntents(message, key, intents);
        if (withIntents !== message) changed = true;
        messages.push(withIntents);
      }
      if (!changed) {
        next.push(entry);
        continue;
      }
      const copy = await this.write(messages, [entry]);
      if (!copy) return null;
      next.push(copy);
    }

    // A message in a listed page leaves the head: the pages that may hold
    // any of the head's messages are read first, and nothing is sealed
    // while one of them cannot be read.
    const range = idRange(record.messages);
    const unread = range
      ? next.filter((e) => !this.pages.has(e.id) && entryOverlaps(e, range[0], range[1]))
      : [];
    const unreadable = (await this.readAll(unread)).includes(null);
    const sealed = this.sealedKeys(next);
    let messages = record.messages.filter((m) => !sealed.has(messageKey(m)));
    const toSeal = unreadable ? [] : messagesToSeal(messages, this.bounds);
    if (toSeal.length) {
      const written = await eachLimited(pageRuns(toSeal, this.bounds), PAGE_CONCURRENCY, (run) =>
        this.write(run),
      );
      if (written.includes(null)) return null;
      next.push(...written);
      const nowSealed = this.sealedKeys(written);
      messages = messages.filter((m) => !nowSealed.has(messageKey(m)));
    }
    return { pages: sortEntries(next), messages };
  }

  // The messages of the nearest page every entry of `group` was made from,
  // or null when there is none or it cannot be read.
  async #commonAncestor(group) {
    const lineages = group.map((e) => new Set(e.was ?? []));
    const id = (group[0].was ?? []).find((a) => lineages.every((l) => l.has(a)));
    if (id === undefined) return null;
    const kept = this.pages.get(id);
    if (kept) return kept.messages;
    return this.read({ id });
  }

  // The messages the view shows from the pages, oldest first: the shown
  // entries' pages (or what is held of them), reaction decisions applied,
  // deleted messages and repeats left out.
  shownMessages(entries, intents, deleted) {
    const result = [];
    const seen = new Set();
    for (const entry of this.shownEntries(entries)) {
      const kept = this.contentOf(entry);
      if (!kept) continue;
      for (const message of kept.messages) {
        const key = messageKey(message);
        if (seen.has(key) || deleted.has(key)) continue;
        seen.add(key);
        result.push(applyIntents(message, key, intents));
      }
    }
    return { messages: result, keys: seen };
  }

  // The message with `key` as a listed page that has been read holds it.
  sealedCopy(entries, key) {
    for (const entry of entries) {
      const kept = this.pages.get(entry.id);
      if (kept?.keys.has(key)) return kept.messages.find((m) => messageKey(m) === key);
    }
    return undefined;
  }

  // The message with `key` as the pages shown hold it, or undefined.
  shownCopy(entries, key) {
    for (const entry of this.shownEntries(entries)) {
      const kept = this.contentOf(entry);
      if (kept?.keys.has(key)) return kept.messages.find((m) => messageKey(m) === key);
    }
    return undefined;
  }
}
