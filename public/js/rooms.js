// One chat room in memory: its keys, its head record and sealed pages, the
// operations on it and the saves that bring it to the nodes.
//
// Memory knows, per node, the version of the head that node holds when it
// holds what memory has merged; a save then stores without reading first,
// and each node takes it only if it still holds that version. Otherwise,
// or when a node answers that it holds something newer, the save reads the
// stored head first and merges it with the copy in memory
// (js/room-record.js, js/room-pages.js), so nothing another member saved
// meanwhile is replaced, and a room opened from an incomplete load never
// overwrites the stored one. The pages a save needs (seals, copies of pages
// reacted to or deleted from) are written before the head that lists them.
// A save is done when two nodes acknowledged it; a failed save keeps the
// change in memory and is tried again after a growing delay. After a save,
// the stored head is read once more a little later, and merged and saved
// again if a member that stores without the version check (an older client)
// has replaced this one's.
import { LoadStatus, SyncText, syncTextFor } from './record-store.js';
import { signMessage } from './crypto.js';
import {
  DELETED_KEYS_MEMBER,
  applyIntents,
  DELETED_STATUS,
  FORMAT_MEMBER,
  PAGES_MEMBER,
  ROOM_FORMAT,
  deletedKeys,
  isPlainObject,
  isWritableRoomRecord,
  mergeRoomRecords,
  messageKey,
  newRoomRecord,
  reactionIntentKey,
  roomRecordForMemory,
  sortById,
} from './room-record.js';
import {
  mergePageLists,
  messagesToSeal,
  pageEntries,
  sameEntryIds,
  siblingGroups,
} from './room-pages.js';
import { RoomHistory } from './room-history.js';

const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30000;
const VERIFY_MIN_MS = 1500;
// Stores of one save that nodes refused for holding a newer head, each
// followed by a read and a merge, before the save counts as failed.
const SAVE_ATTEMPTS = 4;
const SAVED_INTENTS_KEPT = 256;
// The pause before a save that lost every node to other members' saves runs again.
const CONTENDED_RETRY_MS = 200;
// How long a reload for an announcement waits for the answer to this
// member's own store to that node.
const STORE_ANSWER_WAIT_MS = 1000;
// Saves in a row that a check after a save makes for a node left behind.
const LAGGING_SAVES = 2;

// A message of the room as the interface points at it: its `id` and its key
// (js/room-record.js `messageKey`), which tells apart two messages that
// carry the same `id`.
export function messageTarget(message) {
  return { id: isPlainObject(message) ? message.id : undefined, key: messageKey(message) };
}

export class Room {
  // `store`: the record store. `onChange(room)`: what the room shows changed
  // other than by one of the operations below (a merge brought something,
  // a page was read). `onSyncText(room, text)`: progress of this room's
  // saves. `clock.now()`, `uuid()`, `timers` (setTimeout/clearTimeout),
  // `random()`, `log`, `hashing` and `bounds` (js/room-pages.js) can be
  // replaced.
  constructor({
    chatId,
    store,
    onChange = () => {},
    onSyncText = () => {},
    clock = Date,
    uuid = () => crypto.randomUUID(),
    timers = globalThis,
    random = Math.random,
    log = console,
    hashing,
    bounds,
    nodeCount = 3,
  }) {
    this.chatId = chatId;
    this.store = store;
    this.onChange = onChange;
    this.onSyncText = onSyncText;
    this.clock = clock;
    this.uuid = uuid;
    this.timers = timers;
    this.random = random;
    this.log = log;
    this.history = new RoomHistory({ store, hashing, bounds, nodeCount, log });

    this.encKey = null;
    this.signKey = null;
    this.data = newRoomRecord(clock.now());
    // The stored packet whose content memory is known to hold.
    this.knownPacket = undefined;
    // Per node, the version of the head it holds, known to be merged into
    // memory (undefined: not known), and the number of the read or store
    // it was learned from: a later one's answer replaces an earlier one's.
    this.nodeVersions = new Array(nodeCount).fill(undefined);
    this.versionSerials = new Array(nodeCount).fill(0);
    // Per node, the answer to this member's last store of the head, once
    // taken in (a promise).
    this.storeAnswers = new Array(nodeCount).fill(undefined);
    this.pendingSave = undefined; // the last store of the head handed to the nodes
    // Per node, the newest version whose content memory is known to hold: a
    // read found the node holding the version memory took in, or the node
    // took this member's store.
    this.mergedVersions = new Array(nodeCount).fill(undefined);
    this.serial = 0;
    // The number of the read or store whose version memory took in last: a
    // read that started before it and ends after it is not taken in.
    this.contentSerial = 0;
    // Reaction decisions not yet saved: intent key → {key, emoji, handle, present, seq}.
    this.intents = new Map();
    this.intentSeq = 0;
    // The latest saved reaction decisions (at most SAVED_INTENTS_KEPT): a
    // member that seals a message from a copy older than one of them wrote
    // a page without it, and it is made again on that page.
    this.savedIntents = new Map();
    // Messages sent here that no save has stored yet: key → sequence number.
    this.unsaved = new Map();
    // Sealed messages reacted to or deleted here whose pages no save has
    // copied yet: key → sequence number.
    this.pageTargets = new Map();
    // A version of the room decrypted under this room's key at least once:
    // a stored version that no longer decrypts is then a broken one.
    this.keyConfirmed = false;
    this.touched = false; // memory holds something of the user's own
    this.emptyOnSave = false; // the next save writes a tombstone without messages
    this.dirty = false; // a change waits to be saved
    this.saving = null; // promise of the save loop running
    this.failures = 0;
    this.lastRoundMs = 0;
    this.timer = null; // the retry or the check after a save
    this.laggingSaves = 0; // saves in a row for a node left behind
    this.disposed = false; // no timer is set any more
  }

  #jittered(ms) {
    return Math.round(ms * (0.8 + this.random() * 0.4));
  }

  // Takes the keys of an opening and what its load found. A room that had
  // been open before keeps what it held and merges the stored version in.
  async open({ encKey, sigKey }, outcome) {
    this.encKey = encKey;
    this.signKey = sigKey;
    this.history.setKeys(encKey, sigKey);
    if (outcome.status !== LoadStatus.VALUE) {
      if (outcome.status === LoadStatus.ABSENT && !this.touched)
        this.#learnVersions(outcome, ++this.serial);
      return;
    }
    this.keyConfirmed = true;
    if (!this.touched || !isWritableRoomRecord(outcome.value)) {
      if (!this.touched) {
        this.data = roomRecordForMemory(outcome.value, this.clock.now());
        // Memory holds the stored record only when it is one this client
        // can merge into; otherwise every save must look at it again.
        if (isWritableRoomRecord(outcome.value)) {
          this.#learnPacket(outcome);
          this.#learnVersions(outcome, ++this.serial);
          // Found among the nodes' earlier versions: written over shortly.
          if (outcome.recovered) this.#setTimer(() => this.#check(), this.#jittered(VERIFY_MIN_MS));
        }
        this.history.startAtHead(pageEntries(this.data));
      }
      return;
    }
    await this.absorb(outcome);
  }

  get messages() {
    return this.data.messages;
  }

  get pageEntries() {
    return pageEntries(this.data);
  }

  // What the view shows: the messages of the pages shown and of the head,
  // oldest first, whether older pages wait to be read, and whether one is
  // on its way.
  timeline() {
    const entries = this.pageEntries;
    const { messages, keys } = this.history.shownMessages(
      entries,
      this.intents,
      deletedKeys(this.data),
    );
    for (const message of this.data.messages)
      if (!keys.has(messageKey(message))) messages.push(message);
    return {
      messages: sortById(messages),
      hasOlder: this.history.hasOlder(entries),
      loadingOlder: this.history.loadingOlder,
    };
  }

  // Reads the next older page for the view. Resolves to whether one was read.
  loadOlder() {
    return this.history.loadOlder(this.pageEntries);
  }

  // Merges a version read from the nodes into memory. Resolves to whether
  // the record in memory changed; saves again when memory holds something
  // the stored version lacks.
  async absorb(outcome, serial = ++this.serial) {
    if (outcome.status !== LoadStatus.VALUE || serial < this.contentSerial) return false;
    if (outcome.unchanged) {
      this.#learnVersions(outcome, serial);
      return false;
    }
    if (!isWritableRoomRecord(outcome.value)) return false;
    const merge = await this.#merge(outcome.value);
    if (serial < this.contentSerial) return false;
    return this.#takeIn(outcome, merge, serial).changesLocal;
  }

  // The stored head `value` merged with memory (js/room-record.js), with
  // the page lists merged (js/room-pages.js) and the messages held by
  // listed pages that have been read left out of the head.
  async #merge(value) {
    const storedEntries = pageEntries(value);
    const localEntries0 = pageEntries(this.data);
    // The messages one head holds and the other lacks may have been sealed
    // into a listed page not read yet: such pages are read first.
    const storedMessages = Array.isArray(value.messages) ? value.messages : [];
    const storedKeys = new Set(storedMessages.map(messageKey));
    const localKeys = new Set(this.data.messages.map(messageKey));
    await this.history.readOverlapping(mergePageLists(storedEntries, localEntries0), [
      ...storedMessages.filter((m) => !localKeys.has(messageKey(m))),
      ...this.data.messages.filter((m) => !storedKeys.has(messageKey(m))),
    ]);
    // Nothing awaits from here to taking the merge in: memory may have
    // changed while pages were read.
    const localEntries = pageEntries(this.data);
    const entries = mergePageLists(storedEntries, localEntries);
    const sealed = this.history.sealedKeys(entries);
    const unsealed = (record) => {
      const messages = Array.isArray(record.messages) ? record.messages : [];
      const kept = messages.filter((m) => !sealed.has(messageKey(m)));
      return kept.length === messages.length ? record : { ...record, messages: kept };
    };
    const stored = unsealed(value);
    const local = unsealed(this.data);
    // Saved reactions that a page sealed from an older copy lacks are
    // decided again; reactions decided on head messages that are sealed
    // now go to their pages.
    let redecided = false;
    for (const [name, intent] of this.savedIntents) {
      if (!sealed.has(intent.key) || this.intents.has(name)) continue;
      const copy = this.history.sealedCopy(entries, intent.key);
      const list = isPlainObject(copy?.reactions) ? copy.reactions[intent.emoji] : undefined;
      if ((Array.isArray(list) && list.includes(intent.handle)) === intent.present) continue;
      this.savedIntents.delete(name);
      this.intents.set(name, { ...intent, seq: ++this.intentSeq });
      redecided = true;
    }
    for (const intent of this.intents.values())
      if (sealed.has(intent.key) && !this.pageTargets.has(intent.key))
        this.pageTargets.set(intent.key, intent.seq);
    const merge = mergeRoomRecords(stored, local, this.intents, new Set(this.unsaved.keys()));
    const record = merge.record;
    if (record.status === DELETED_STATUS) {
      delete record[PAGES_MEMBER];
    } else if (entries.length) {
      record[PAGES_MEMBER] = entries;
      record[FORMAT_MEMBER] = ROOM_FORMAT;
    }
    const pagesOf = (r) => pageEntries(r);
    const listAdds = !sameEntryIds(pagesOf(record), storedEntries);
    const listChanges = !sameEntryIds(pagesOf(record), localEntries);
    // A head that still holds sealed messages is written without them by
    // the next save, but is no reason to save by itself: a member of an
    // older release that keeps them in memory writes them back each time.
    return {
      record,
      addsToStored: merge.addsToStored || listAdds || redecided,
      cleansStored: stored !== value,
      changesLocal: merge.changesLocal || local !== this.data || listChanges,
      messagesChanged: merge.messagesChanged || listChanges,
    };
  }

  // Makes a merge of the stored version `outcome` the record in memory, and
  // saves when memory holds something the stored version lacks.
  #takeIn(outcome, merge, serial) {
    this.contentSerial = Math.max(this.contentSerial, serial);
    this.data = merge.record;
    this.#learnPacket(outcome);
    this.#learnVersions(outcome, serial);
    if (merge.addsToStored) this.save();
    return merge;
  }

  // Versions of the nodes learned from a read or store numbered `serial`.
  // A version two nodes keep only among their earlier ones is no node's
  // current version: nothing is learned from it.
  #learnVersions(outcome, serial) {
    if (outcome.recovered) return;
    outcome.versions?.forEach((version, k) => {
      this.#learnVersion(k, version, serial);
      if (outcome.holds?.[k] === true) this.#learnMerged(k, version);
    });
  }

  #learnMerged(k, version) {
    if (typeof version !== 'number') return;
    const known = this.mergedVersions[k];
    if (typeof known !== 'number' || version > known) this.mergedVersions[k] = version;
  }

  // The stored packet memory holds once it took in `outcome`.
  #learnPacket(outcome) {
    if (!outcome.recovered) this.knownPacket = outcome.packetText;
  }

  // A node's versions only grow: a read that met the node before this
  // member's store reached it, answered after the store's answer, does not
  // take the store's version back.
  #learnVersion(k, version, serial) {
    const known = this.nodeVersions[k];
    const older = typeof version === 'number' && typeof known === 'number' && version < known;
    if (older) return;
    if (serial < this.versionSerials[k] && !(typeof version === 'number' && version > known))
      return;
    this.versionSerials[k] = Math.max(serial, this.versionSerials[k]);
    this.nodeVersions[k] = version;
  }

  // Reads the stored head. Once this room's key has read the room, a head
  // that does not decrypt is crossed saves, which the room repairs itself:
  // no error is logged for it.
  #readStored() {
    return this.store.loadSettled(this.chatId, this.encKey, {
      knownPacket: this.knownPacket,
      quiet: this.keyConfirmed,
      recover: true,
    });
  }

  // Loads the stored version after a node announced a change (`announced`:
  // {node, version}, see js/live-updates.js) and merges it in, unless
  // `stillWanted()` says by then that the room was left. Resolves
  // to whether what the room shows changed; a version that differs from
  // memory in nothing but `lastActive` or `status` is not taken.
  async reload({ stillWanted = () => true, announced } = {}) {
    // A node announcing a version memory knows it holds (this member's own
    // store, or one a read after another node's announcement took in) has
    // nothing new: it is not read.
    if (announced?.version !== undefined) {
      // The node announces a store before it answers it: this member's own
      // store is known once its answer is in (waited for a little while).
      let timer;
      await Promise.race([
        (async () => {
          await this.pendingSave;
          await this.storeAnswers[announced.node];
        })(),
        new Promise((resolve) => (timer = this.timers.setTimeout(resolve, STORE_ANSWER_WAIT_MS))),
      ]);
      this.timers.clearTimeout(timer);
      if (this.mergedVersions[announced.node] === announced.version) return false;
    }
    const serial = ++this.serial;
    const outcome = await this.#readStored();
    if (!stillWanted()) return false;
    // Crossed saves (also those whose last whole version was found among
    // the nodes' earlier ones): looked at again a little later, and written
    // over then, unless a save or its retry is on the way anyway.
    if (
      (this.#storedIsMixed(outcome) || outcome.recovered) &&
      this.timer === null &&
      !this.hasUnsavedChanges
    )
      this.#setTimer(() => this.#check(), this.#jittered(VERIFY_MIN_MS));
    if (outcome.status !== LoadStatus.VALUE || !isWritableRoomRecord(outcome.value ?? {}))
      return false;
    if (outcome.unchanged) {
      this.#learnVersions(outcome, serial);
      return false;
    }
    const merge = await this.#merge(outcome.value);
    if (!stillWanted() || !merge.messagesChanged || serial < this.contentSerial) return false;
    this.#takeIn(outcome, merge, serial);
    // Pages shown that another member copied or sealed are read now.
    await this.history.readShown(this.pageEntries);
    return true;
  }

  // Where the message `target` is: {in: 'head', at} or {in: 'page', message},
  // or null when the room does not show it.
  #locate(target) {
    const at = this.data.messages.findIndex(
      (m) => messageKey(m) === target.key && (!isPlainObject(m) || m.id === target.id),
    );
    if (at !== -1) return { in: 'head', at };
    const copy = this.history.shownCopy(this.pageEntries, target.key);
    if (copy === undefined || deletedKeys(this.data).has(target.key)) return null;
    if (isPlainObject(copy) && copy.id !== target.id) return null;
    return { in: 'page', message: applyIntents(copy, target.key, this.intents) };
  }

  // A new message with its signature, not yet in the room.
  async composeMessage(text, handle) {
    const message = {
      id: this.clock.now(),
      nonce: this.uuid(),
      handle,
      text,
      timestamp: new Date(this.clock.now()).toISOString(),
      reactions: {},
    };
    message.signature = await signMessage(message, this.signKey);
    return message;
  }

  append(message) {
    this.unsaved.set(messageKey(message), ++this.intentSeq);
    this.touched = true;
    this.data.messages.push(message);
    this.data.lastActive = this.clock.now();
  }

  // Adds `handle` to the message's list for `emoji`, or takes it away.
  // Returns false (and changes nothing) when the message is not in the room.
  toggleReaction(target, emoji, handle) {
    const where = this.#locate(target);
    if (where === null) return false;
    const message = where.in === 'head' ? this.data.messages[where.at] : where.message;
    if (message.reactions !== undefined && !isPlainObject(message.reactions)) return false;
    const list = message.reactions?.[emoji];
    if (list !== undefined && !Array.isArray(list)) return false;
    const present = !(list ?? []).includes(handle);
    const key = messageKey(message);
    if (where.in === 'head') {
      if (message.reactions === undefined) message.reactions = {};
      if (message.reactions[emoji] === undefined) message.reactions[emoji] = [];
      const own = message.reactions[emoji];
      if (present) own.push(handle);
      else own.splice(own.indexOf(handle), 1);
    }
    const seq = ++this.intentSeq;
    this.intents.set(reactionIntentKey(key, emoji), { key, emoji, handle, present, seq });
    if (where.in === 'page') this.pageTargets.set(key, seq);
    this.touched = true;
    this.data.lastActive = this.clock.now();
    return true;
  }

  // Removes exactly the message `target` names and remembers it as deleted.
  deleteMessage(target) {
    const where = this.#locate(target);
    if (where === null) return false;
    const message = where.in === 'head' ? this.data.messages.splice(where.at, 1)[0] : where.message;
    const deleted = deletedKeys(this.data);
    deleted.add(messageKey(message));
    this.data[DELETED_KEYS_MEMBER] = [...deleted];
    if (where.in === 'page') this.pageTargets.set(messageKey(message), ++this.intentSeq);
    this.touched = true;
    return true;
  }

  // Makes the room a tombstone: no messages, status "DELETED". The save that
  // writes it also removes the stored messages this copy has not seen yet.
  markDeleted() {
    this.#markAllDeleted(this.data.messages);
    this.data.messages = [];
    delete this.data[PAGES_MEMBER];
    this.data.status = DELETED_STATUS;
    this.emptyOnSave = true;
    this.touched = true;
  }

  #markAllDeleted(messages) {
    const deleted = deletedKeys(this.data);
    for (const message of messages) deleted.add(messageKey(message));
    this.data[DELETED_KEYS_MEMBER] = [...deleted];
  }

  // Saves the room; resolves to {ok, ...} when this change, and any made
  // while it was on its way, are saved or the save has failed.
  save() {
    this.dirty = true;
    this.#clearTimer();
    if (!this.saving) this.saving = this.#runSaves();
    return this.saving;
  }

  // Whether a change waits to be saved.
  get hasUnsavedChanges() {
    return this.dirty || this.saving !== null;
  }

  async #runSaves() {
    let result = { ok: true };
    try {
      while (this.dirty) {
        this.dirty = false;
        result = await this.#saveRound();
        if (!result.ok) {
          this.dirty = true;
          break;
        }
      }
    } finally {
      this.saving = null;
    }
    if (result.ok) {
      this.failures = 0;
      this.onSyncText(this, syncTextFor(result));
      this.#setTimer(
        () => this.#check(),
        this.#jittered(Math.max(VERIFY_MIN_MS, 3 * this.lastRoundMs)),
      );
    } else {
      this.failures += 1;
      // Nodes that took another member's save first are no failure: the
      // save runs again shortly. Without a token nothing is sent and nothing
      // is reported.
      const contended = result.conflicts > 0;
      if (contended) {
        this.#setTimer(() => this.save(), this.#jittered(CONTENDED_RETRY_MS));
        return result;
      }
      if (!result.noToken) {
        this.onSyncText(this, syncTextFor(result));
        this.log.error(
          'Save Failed',
          result.error ?? `${result.acknowledged} nodes acknowledged the save`,
        );
      }
      const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (this.failures - 1));
      this.#setTimer(() => this.save(), this.#jittered(delay));
    }
    return result;
  }

  // Whether memory is known to hold what every node holds, so a save may
  // store without reading first (each node checks that it still holds the
  // version memory knows).
  #canSkipRead() {
    return (
      this.knownPacket !== undefined &&
      this.keyConfirmed &&
      !this.emptyOnSave &&
      this.nodeVersions.every((v) => typeof v === 'number')
    );
  }

  // One save: stores memory where every node still holds what memory knows;
  // otherwise (or when a node holds something newer) reads the stored
  // version, merges, and stores what memory adds to it, on each node only
  // if it still holds what was read.
  async #saveRound() {
    const started = this.clock.now();
    if (!this.store.hasToken()) return { ok: false, acknowledged: 0, noToken: true };
    this.onSyncText(this, SyncText.SAVING);
    let result;
    for (let attempt = 0; attempt < SAVE_ATTEMPTS; attempt++) {
      let ifVersions = this.#canSkipRead() && attempt === 0 ? [...this.nodeVersions] : null;
      if (ifVersions === null) {
        const read = await this.#readAndMerge();
        if (read.result) return read.result;
        ifVersions = read.versions;
      }
      result = await this.#store(ifVersions);
      if (result.ok || !result.conflicts) break;
    }
    this.lastRoundMs = this.clock.now() - started;
    return result;
  }

  // The read and merge before a store. Resolves to {result} when the round
  // ends here, else to {versions}: the versions to store over.
  async #readAndMerge() {
    const serial = ++this.serial;
    let outcome;
    try {
      outcome = await this.#readStored();
    } catch (error) {
      return { result: { ok: false, acknowledged: 0, error } };
    }
    if (outcome.status === LoadStatus.VALUE && !outcome.unchanged) {
      if (!isWritableRoomRecord(outcome.value)) {
        return {
          result: {
            ok: false,
            acknowledged: 0,
            error: new Error(
              'the stored room record has a form this client does not know; not overwritten',
            ),
          },
        };
      }
      if (this.emptyOnSave) this.#markAllDeleted(outcome.value.messages ?? []);
      const merge = await this.#merge(outcome.value);
      this.contentSerial = Math.max(this.contentSerial, serial);
      this.data = merge.record;
      this.#learnPacket(outcome);
      this.#learnVersions(outcome, serial);
      if (merge.changesLocal) this.onChange(this);
      if (
        !merge.addsToStored &&
        !merge.cleansStored &&
        !outcome.recovered &&
        this.#pagesSettled()
      ) {
        this.#forgetIntents(this.intentSeq);
        this.emptyOnSave = false;
        return { result: { ok: true, acknowledged: 0, alreadyStored: true } };
      }
      return { versions: outcome.versions };
    }
    if (outcome.status === LoadStatus.VALUE || outcome.status === LoadStatus.ABSENT) {
      this.#learnVersions(outcome, serial);
      return { versions: outcome.versions };
    }
    // Parts on one node while two hold nothing: a save that never reached
    // two nodes (its writer was cut off), which nobody can read. Memory is
    // written over it.
    if (outcome.status === LoadStatus.INCOMPLETE && outcome.holdingNothing >= 2)
      return { versions: outcome.versions };
    if (outcome.status === LoadStatus.NO_TOKEN)
      return { result: { ok: false, acknowledged: 0, noToken: true } };
    if (this.#storedIsMixed(outcome)) {
      // The nodes hold parts of versions that make no whole one (saves of
      // several members crossed). The copy in memory is the best there is:
      // it is written, and the members whose saves were cut merge theirs in.
      this.log.warn('Stored room unreadable; saving the copy in memory');
      return { versions: outcome.versions };
    }
    return {
      result: {
        ok: false,
        acknowledged: 0,
        error: new Error(`the room could not be read before saving: ${outcome.status}`),
      },
    };
  }

  // Whether no page waits to be written: no sealed message with a change of
  // this member's, and the head within its bounds.
  #pagesSettled() {
    return (
      this.pageTargets.size === 0 &&
      messagesToSeal(this.data.messages, this.history.bounds).length === 0 &&
      siblingGroups(this.pageEntries).length === 0
    );
  }

  // Writes the pages the head needs (seals, copies), then the head: the
  // head's store is the commit point.
  async #store(ifVersions) {
    const seq = this.intentSeq;
    if (this.data.status !== DELETED_STATUS) {
      const prepared = await this.history.prepare(
        { pages: this.pageEntries, messages: [...this.data.messages] },
        {
          intents: this.intents,
          deleted: deletedKeys(this.data),
          targets: new Set(this.pageTargets.keys()),
        },
      );
      if (!prepared) {
        return {
          ok: false,
          acknowledged: 0,
          error: new Error('a page of the room could not be read or written'),
        };
      }
      // Memory may have taken in a merge meanwhile: the lists are merged
      // again, and only what went into pages leaves the head.
      const entries = mergePageLists(prepared.pages, this.pageEntries);
      if (entries.length) {
        this.data[PAGES_MEMBER] = entries;
        this.data[FORMAT_MEMBER] = ROOM_FORMAT;
      }
      const sealed = this.history.sealedKeys(entries);
      this.data.messages = this.data.messages.filter((m) => !sealed.has(messageKey(m)));
    }
    const serial = ++this.serial;
    // Each node is written only over the version memory knows it holds: a
    // node that did not answer the read is left out of this save.
    const saving = this.store.save(this.chatId, this.data, this.encKey, {
      ifVersions,
      onlyKnown: true,
    });
    this.pendingSave = saving;
    const result = await saving;
    result.stores?.forEach((answer, k) => {
      this.storeAnswers[k] = answer.then((a) => {
        if (a.skipped) return;
        this.#learnVersion(k, a.ok ? a.version : undefined, serial);
        if (a.ok) this.#learnMerged(k, a.version);
      });
    });
    if (result.ok) {
      this.contentSerial = Math.max(this.contentSerial, serial);
      this.keyConfirmed = true;
      this.knownPacket = result.packetText;
      this.#forgetIntents(seq);
      this.emptyOnSave = false;
    }
    return result;
  }

  #forgetIntents(uptoSeq) {
    for (const [key, intent] of this.intents) {
      if (intent.seq > uptoSeq) continue;
      this.intents.delete(key);
      this.savedIntents.delete(key);
      this.savedIntents.set(key, intent);
      if (this.savedIntents.size > SAVED_INTENTS_KEPT)
        this.savedIntents.delete(this.savedIntents.keys().next().value);
    }
    for (const map of [this.unsaved, this.pageTargets]) {
      for (const [key, seq] of map) {
        if (seq <= uptoSeq) map.delete(key);
      }
    }
  }

  // A little after a save: another member who read before this save and
  // wrote after it has replaced it; merge what they wrote and save again.
  async #check() {
    if (this.saving || this.dirty) return;
    const serial = ++this.serial;
    let outcome;
    try {
      outcome = await this.#readStored();
    } catch {
      return;
    }
    if (this.saving || this.dirty) return;
    // Saves of members that crossed on the nodes left parts of different
    // versions and no node with a third copy: the copy in memory is written
    // (the save merges nothing into it), and the members whose saves were
    // cut merge theirs in when they read it.
    if (this.#storedIsMixed(outcome) || outcome.recovered) {
      this.save();
      return;
    }
    // A node that holds another version than the head memory knows, which
    // the others hold, missed this save (it was away, or answered too late
    // to be written): the head is saved again, so that no node stays behind
    // until the next change. A node that keeps refusing is tried at most
    // LAGGING_SAVES times in a row.
    const lagging = outcome.unchanged && outcome.holds.includes(false);
    this.laggingSaves = lagging ? this.laggingSaves + 1 : 0;
    if (lagging && this.laggingSaves <= LAGGING_SAVES) {
      this.#learnVersions(outcome, serial);
      this.save();
      return;
    }
    if (await this.absorb(outcome, serial)) this.onChange(this);
  }

  // Whether a stored version that does not decrypt can only be parts of
  // versions that crossed: this room's key has read the room before, or the
  // nodes hold different copies of one part (with one wrong key, they would
  // all hold one version that does not decrypt).
  #storedIsMixed(outcome) {
    return outcome.status === LoadStatus.DECRYPT_FAILED && (this.keyConfirmed || outcome.crossed);
  }

  #setTimer(action, ms) {
    this.#clearTimer();
    if (this.disposed) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      action();
    }, ms);
  }

  #clearTimer() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  // Stops the room's timers, also those a save still running would set.
  // Only for the end of a test or of the page: closing a room in the
  // interface keeps its unsaved changes going out.
  dispose() {
    this.disposed = true;
    this.#clearTimer();
  }
}
