// The keychain: the user's list of chats, one record under the master key.
//
// The list in memory is never trusted to be the whole keychain: the unlock
// may have read it incompletely or not at all. Every save therefore reads
// the stored keychain again and keeps its entries (merged by `id`; entries
// this session removed stay removed). When the stored keychain cannot be
// read, nothing is written: the change stays in memory and goes out with the
// next save that can read it. A key the nodes' keychain rejected never
// becomes the master key, so nothing is ever written under it.
import { KEYCHAIN_SALT } from './crypto.js';
import { LoadStatus } from './record-store.js';
import { isPlainObject } from './room-record.js';

export const KEYCHAIN_RECORD_ID = 'keychain';
export const JOINED_CHAT_NAME = 'Joined Channel';

// What an unlock found (`unlock`, `readAgain`).
export const UnlockResult = Object.freeze({
  UNLOCKED: 'unlocked', // the stored list is read and merged into memory
  INCORRECT: 'incorrect', // the stored keychain does not decrypt under the password
  UNREADABLE: 'unreadable', // too few nodes answered to read the stored keychain
});

export const KeychainSaveFailure = Object.freeze({
  NO_KEY: 'no-key', // not unlocked
  UNREADABLE: 'unreadable', // the stored keychain could not be read whole
  NOT_A_LIST: 'not-a-list', // the stored keychain is not a list this client understands
  NOT_ACKNOWLEDGED: 'not-acknowledged',
});

// Entries the interface can list and open: an object with a text `id`.
export function isUsableEntry(entry) {
  return isPlainObject(entry) && typeof entry.id === 'string';
}

const entryId = (entry) => (isUsableEntry(entry) ? entry.id : undefined);

// Members of an entry that the page keeps about the chat beside its name
// and password: `read`, the id (time) of the newest message the user has
// seen in it; `alerts`, the notification settings, {text: whether a
// notification shows the message's text, at: when they were set}.
export const READ_MEMBER = 'read';
export const ALERTS_MEMBER = 'alerts';

const isTime = (value) => typeof value === 'number' && Number.isFinite(value);

// One chat's entry from a stored and a session copy: the stored one, with
// the later read mark of the two and the settings set last.
function mergeEntry(stored, local) {
  let merged = stored;
  const read = local[READ_MEMBER];
  if (isTime(read) && !(isTime(stored[READ_MEMBER]) && stored[READ_MEMBER] >= read))
    merged = { ...merged, [READ_MEMBER]: read };
  const alerts = local[ALERTS_MEMBER];
  const storedAlerts = stored[ALERTS_MEMBER];
  if (
    isPlainObject(alerts) &&
    isTime(alerts.at) &&
    !(isPlainObject(storedAlerts) && isTime(storedAlerts.at) && storedAlerts.at >= alerts.at)
  )
    merged = { ...merged, [ALERTS_MEMBER]: alerts };
  return merged;
}

// The stored list with the session's entries added (in their order, after
// the stored ones) and the removed ids taken out. An entry in both keeps the
// stored one's name and password, and the later read mark and settings of
// the two. Entries without an id are kept where they are.
export function mergeKeychains(stored, local, removedIds) {
  const merged = [];
  const at = new Map();
  const localById = new Map();
  for (const entry of local) {
    const id = entryId(entry);
    if (id !== undefined && !localById.has(id)) localById.set(id, entry);
  }
  for (const entry of stored) {
    const id = entryId(entry);
    if (id !== undefined) {
      if (removedIds.has(id) || at.has(id)) continue;
      at.set(id, merged.length);
      const mine = localById.get(id);
      merged.push(mine ? mergeEntry(entry, mine) : entry);
      continue;
    }
    merged.push(entry);
  }
  for (const entry of local) {
    const id = entryId(entry);
    if (id === undefined || at.has(id) || removedIds.has(id)) continue;
    at.set(id, merged.length);
    merged.push(entry);
  }
  return merged;
}

// The text after the first "join=" up to the next "join=", or the whole text.
export function chatIdFromInvite(text) {
  const marker = 'join=';
  const start = text.indexOf(marker);
  if (start === -1) return text;
  const from = start + marker.length;
  const next = text.indexOf(marker, from);
  return next === -1 ? text.slice(from) : text.slice(from, next);
}

export class Keychain {
  // `store`: the record store. `deriveKeys(password, salt)`: Argon2id pair.
  constructor({ store, deriveKeys, uuid = () => crypto.randomUUID() }) {
    this.store = store;
    this.deriveKeys = deriveKeys;
    this.uuid = uuid;
    this.masterKey = null;
    this.entries = []; // the list in memory (userChatList)
    this.removedIds = new Set();
    this.savePending = false; // a change waits for a save that can read the stored list
    this.marksPending = false; // a read mark moved since the last save
    this.unreadKey = null; // the key of an unlock whose keychain could not be read yet
    this.answered = 0; // nodes that answered the last read of the unlock
    this.tokenRefused = false; // and whether the nodes refused the token then
    this.saving = Promise.resolve();
    this.savesRunning = 0;
  }

  // Unlocks with `password`. Resolves to an `UnlockResult`: INCORRECT when
  // the stored keychain does not decrypt under it; UNREADABLE when too few
  // nodes answered to read it (`answered` says how many did; `readAgain()`
  // tries once more); else UNLOCKED, the stored list merged into memory.
  // Rejects only on a failed key derivation.
  async unlock(password) {
    const { encKey } = await this.deriveKeys(password, KEYCHAIN_SALT);
    return this.#read(encKey);
  }

  // Reads the stored keychain again after an unlock that found it
  // unreadable; resolves as `unlock` does.
  readAgain() {
    if (!this.unreadKey)
      return Promise.resolve(this.masterKey ? UnlockResult.UNLOCKED : UnlockResult.INCORRECT);
    return this.#read(this.unreadKey);
  }

  // Whether the keychain is unlocked but its stored list not read yet.
  get unread() {
    return this.unreadKey !== null;
  }

  async #read(encKey) {
    const outcome = await this.store.load(KEYCHAIN_RECORD_ID, encKey);
    this.answered = outcome.answered ?? 0;
    this.tokenRefused = outcome.status === LoadStatus.REFUSED;
    if (outcome.status === LoadStatus.DECRYPT_FAILED) {
      if (this.masterKey === encKey) this.masterKey = null;
      this.unreadKey = null;
      return UnlockResult.INCORRECT;
    }
    // Saves read the stored list before they write, so a key that could
    // not be checked yet may be the master key meanwhile.
    this.masterKey = encKey;
    if (outcome.status === LoadStatus.VALUE) {
      // Chats added before this unlock stay, to be saved with the next save.
      this.entries = Array.isArray(outcome.value)
        ? mergeKeychains(outcome.value, this.entries, this.removedIds)
        : [];
    } else if (outcome.status !== LoadStatus.ABSENT) {
      this.unreadKey = encKey;
      return UnlockResult.UNREADABLE;
    }
    this.unreadKey = null;
    return UnlockResult.UNLOCKED;
  }

  get usableEntries() {
    return this.entries.filter(isUsableEntry);
  }

  has(id) {
    return this.entries.some((entry) => entryId(entry) === id);
  }

  // Appends a new chat with a random id; returns the entry.
  addCreated(name, password) {
    const entry = { id: this.uuid(), name, savedPass: password };
    this.removedIds.delete(entry.id);
    this.entries.push(entry);
    return entry;
  }

  // Appends a joined chat; returns the entry.
  addJoined(chatId, password) {
    const entry = { id: chatId, name: JOINED_CHAT_NAME, savedPass: password };
    this.removedIds.delete(chatId);
    this.entries.push(entry);
    return entry;
  }

  entry(id) {
    return this.entries.find((entry) => entryId(entry) === id);
  }

  // Moves the chat's read mark up to `time` (never back); returns whether
  // it moved. The mark goes out with the next save (`saveMarks`, or any
  // other); a mark not saved yet does not count as an unsaved change.
  markRead(id, time) {
    const at = this.entries.findIndex((entry) => entryId(entry) === id);
    if (at === -1 || !isTime(time)) return false;
    const entry = this.entries[at];
    if (isTime(entry[READ_MEMBER]) && entry[READ_MEMBER] >= time) return false;
    this.entries[at] = { ...entry, [READ_MEMBER]: time };
    this.marksPending = true;
    return true;
  }

  // Sets the chat's notification settings ({text}); they go out with the
  // next save.
  setAlerts(id, alerts, now = Date.now()) {
    const at = this.entries.findIndex((entry) => entryId(entry) === id);
    if (at === -1) return;
    this.entries[at] = { ...this.entries[at], [ALERTS_MEMBER]: { ...alerts, at: now } };
    this.savePending = true;
  }

  // Takes the chat out of the list; returns what `undoRemove` needs.
  remove(id) {
    const at = this.entries.findIndex((entry) => entryId(entry) === id);
    const removed = this.entries.filter((entry) => entryId(entry) === id);
    this.entries = this.entries.filter((entry) => entryId(entry) !== id);
    this.removedIds.add(id);
    return { id, at, removed };
  }

  // Puts back a chat that `remove` took out, where it was, unless the list
  // has it again meanwhile.
  undoRemove({ id, at, removed }) {
    this.removedIds.delete(id);
    if (this.has(id) || removed.length === 0) return;
    const where = at === -1 ? this.entries.length : Math.min(at, this.entries.length);
    this.entries.splice(where, 0, ...removed);
  }

  // Saves the list: reads the stored keychain, merges, writes. Saves run one
  // after the other. Resolves to {ok, failure?, error?}; never rejects.
  save({ change = true } = {}) {
    if (change) this.savePending = true;
    this.savesRunning += 1;
    const run = this.saving.then(() => this.#saveOnce());
    this.saving = run;
    run.then(() => (this.savesRunning -= 1));
    return run;
  }

  // Saves the read marks moved since the last save, if any; resolves as
  // `save` does.
  saveMarks() {
    if (!this.marksPending) return Promise.resolve({ ok: true, alreadySaved: true });
    return this.save({ change: false });
  }

  // Whether a change has not reached the nodes yet.
  get hasUnsavedChanges() {
    return this.savePending || this.savesRunning > 0;
  }

  async #saveOnce() {
    if (!this.savePending && !this.marksPending) return { ok: true, alreadySaved: true };
    if (!this.masterKey) return { ok: false, failure: KeychainSaveFailure.NO_KEY };
    let outcome;
    try {
      outcome = await this.store.loadSettled(KEYCHAIN_RECORD_ID, this.masterKey);
    } catch (error) {
      return { ok: false, failure: KeychainSaveFailure.UNREADABLE, error };
    }
    let list;
    if (outcome.status === LoadStatus.VALUE) {
      if (!Array.isArray(outcome.value))
        return { ok: false, failure: KeychainSaveFailure.NOT_A_LIST };
      list = mergeKeychains(outcome.value, this.entries, this.removedIds);
    } else if (outcome.status === LoadStatus.ABSENT) {
      list = mergeKeychains([], this.entries, this.removedIds);
    } else {
      return { ok: false, failure: KeychainSaveFailure.UNREADABLE, status: outcome.status };
    }
    this.entries = list;
    const changed = this.savePending;
    const marks = this.marksPending;
    this.savePending = false;
    this.marksPending = false;
    const result = await this.store.save(KEYCHAIN_RECORD_ID, list, this.masterKey);
    if (!result.ok) {
      this.savePending ||= changed;
      this.marksPending ||= marks;
      return { ...result, failure: KeychainSaveFailure.NOT_ACKNOWLEDGED };
    }
    return result;
  }
}
