// One chat room in memory: its keys, its record, the operations on it and
// the saves that bring it to the nodes.
//
// Every save reads the stored version first and merges it with the copy in
// memory (js/room-record.js), so nothing another member saved meanwhile is
// replaced, and a room opened from an incomplete load never overwrites the
// stored one. A save is done when two nodes acknowledged it; a failed save
// keeps the change in memory and is tried again after a growing delay. After
// a save, the stored version is read once more a little later, and merged
// and saved again if another member's save, made from an older copy, has
// replaced this one's.
import { LoadStatus, SyncText, syncTextFor } from './record-store.js';
import { signMessage } from './crypto.js';
import {
  DELETED_KEYS_MEMBER,
  DELETED_STATUS,
  deletedKeys,
  isPlainObject,
  isWritableRoomRecord,
  mergeRoomRecords,
  messageKey,
  newRoomRecord,
  reactionIntentKey,
  roomRecordForMemory,
} from './room-record.js';

const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30000;
const VERIFY_MIN_MS = 1500;

function jittered(ms) {
  return Math.round(ms * (0.8 + Math.random() * 0.4));
}

// A message of the room as the interface points at it: its `id` and its key
// (js/room-record.js `messageKey`), which tells apart two messages that
// carry the same `id`.
export function messageTarget(message) {
  return { id: isPlainObject(message) ? message.id : undefined, key: messageKey(message) };
}

export class Room {
  // `store`: the record store. `onChange(room)`: the room's record changed
  // other than by one of the operations below (a merge brought something).
  // `onSyncText(room, text)`: progress of this room's saves. `clock.now()`,
  // `uuid()`, `timers` (setTimeout/clearTimeout) and `log` can be replaced.
  constructor({
    chatId,
    store,
    onChange = () => {},
    onSyncText = () => {},
    clock = Date,
    uuid = () => crypto.randomUUID(),
    timers = globalThis,
    log = console,
  }) {
    this.chatId = chatId;
    this.store = store;
    this.onChange = onChange;
    this.onSyncText = onSyncText;
    this.clock = clock;
    this.uuid = uuid;
    this.timers = timers;
    this.log = log;

    this.encKey = null;
    this.signKey = null;
    this.data = newRoomRecord(clock.now());
    // The stored packet whose content memory is known to hold.
    this.knownPacket = undefined;
    // Reaction decisions not yet saved: intent key → {key, emoji, handle, present, seq}.
    this.intents = new Map();
    this.intentSeq = 0;
    // Messages sent here that no save has stored yet: key → sequence number.
    this.unsaved = new Map();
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
    this.disposed = false; // no timer is set any more
  }

  // Takes the keys of an opening and what its load found. A room that had
  // been open before keeps what it held and merges the stored version in.
  open({ encKey, sigKey }, outcome) {
    this.encKey = encKey;
    this.signKey = sigKey;
    if (outcome.status !== LoadStatus.VALUE) return;
    this.keyConfirmed = true;
    if (!this.touched || !isWritableRoomRecord(outcome.value)) {
      if (!this.touched) {
        this.data = roomRecordForMemory(outcome.value, this.clock.now());
        // Memory holds the stored record only when it is one this client
        // can merge into; otherwise every save must look at it again.
        this.knownPacket = isWritableRoomRecord(outcome.value) ? outcome.packetText : undefined;
      }
      return;
    }
    this.absorb(outcome);
  }

  get messages() {
    return this.data.messages;
  }

  // Merges a version read from the nodes into memory. Returns whether the
  // record in memory changed; saves again when memory holds something the
  // stored version lacks.
  absorb(outcome) {
    if (outcome.status !== LoadStatus.VALUE || outcome.unchanged) return false;
    if (!isWritableRoomRecord(outcome.value)) return false;
    return this.#takeIn(outcome, this.#merge(outcome.value)).changesLocal;
  }

  // The stored record `value` merged with memory (js/room-record.js).
  #merge(value) {
    return mergeRoomRecords(value, this.data, this.intents, new Set(this.unsaved.keys()));
  }

  // Makes a merge of the stored version `outcome` the record in memory, and
  // saves when memory holds something the stored version lacks.
  #takeIn(outcome, merge) {
    this.data = merge.record;
    this.knownPacket = outcome.packetText;
    if (merge.addsToStored) this.save();
    return merge;
  }

  #readStored() {
    return this.store.loadSettled(this.chatId, this.encKey, { knownPacket: this.knownPacket });
  }

  // Loads the stored version after a node announced a change and merges it
  // in, unless `stillWanted()` says by then that the room was left. Resolves
  // to whether the messages in memory changed; a version that differs from
  // memory in nothing but `lastActive` or `status` is not taken.
  async reload({ stillWanted = () => true } = {}) {
    const outcome = await this.#readStored();
    if (!stillWanted()) return false;
    // Crossed saves: looked at again a little later, unless a save or its
    // retry is on the way anyway.
    if (this.#storedIsMixed(outcome) && this.timer === null && !this.hasUnsavedChanges)
      this.#setTimer(() => this.#check(), jittered(VERIFY_MIN_MS));
    if (
      outcome.status !== LoadStatus.VALUE ||
      outcome.unchanged ||
      !isWritableRoomRecord(outcome.value)
    )
      return false;
    const merge = this.#merge(outcome.value);
    if (!merge.messagesChanged) return false;
    this.#takeIn(outcome, merge);
    return true;
  }

  find(target) {
    return this.data.messages.findIndex(
      (m) => messageKey(m) === target.key && (!isPlainObject(m) || m.id === target.id),
    );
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
    const at = this.find(target);
    if (at === -1) return false;
    const message = this.data.messages[at];
    if (message.reactions === undefined) message.reactions = {};
    if (!isPlainObject(message.reactions)) return false;
    if (message.reactions[emoji] === undefined) message.reactions[emoji] = [];
    const list = message.reactions[emoji];
    if (!Array.isArray(list)) return false;
    const where = list.indexOf(handle);
    if (where === -1) list.push(handle);
    else list.splice(where, 1);
    const key = messageKey(message);
    this.intents.set(reactionIntentKey(key, emoji), {
      key,
      emoji,
      handle,
      present: where === -1,
      seq: ++this.intentSeq,
    });
    this.touched = true;
    this.data.lastActive = this.clock.now();
    return true;
  }

  // Removes exactly the message `target` names and remembers it as deleted.
  deleteMessage(target) {
    const at = this.find(target);
    if (at === -1) return false;
    const [message] = this.data.messages.splice(at, 1);
    const deleted = deletedKeys(this.data);
    deleted.add(messageKey(message));
    this.data[DELETED_KEYS_MEMBER] = [...deleted];
    this.touched = true;
    return true;
  }

  // Makes the room a tombstone: no messages, status "DELETED". The save that
  // writes it also removes the stored messages this copy has not seen yet.
  markDeleted() {
    this.#markAllDeleted(this.data.messages);
    this.data.messages = [];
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
      this.#setTimer(() => this.#check(), jittered(Math.max(VERIFY_MIN_MS, 3 * this.lastRoundMs)));
    } else {
      this.failures += 1;
      // Without a token nothing is sent and nothing is reported.
      if (!result.noToken) {
        this.onSyncText(this, syncTextFor(result));
        this.log.error(
          'Save Failed',
          result.error ?? `${result.acknowledged} nodes acknowledged the save`,
        );
      }
      const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (this.failures - 1));
      this.#setTimer(() => this.save(), jittered(delay));
    }
    return result;
  }

  // Reads the stored version, merges, and writes what memory adds to it.
  async #saveRound() {
    const started = this.clock.now();
    if (!this.store.hasToken()) return { ok: false, acknowledged: 0, noToken: true };
    this.onSyncText(this, SyncText.SAVING);
    let outcome;
    try {
      outcome = await this.#readStored();
    } catch (error) {
      return { ok: false, acknowledged: 0, error };
    }
    if (outcome.status === LoadStatus.VALUE && !outcome.unchanged) {
      if (!isWritableRoomRecord(outcome.value)) {
        return {
          ok: false,
          acknowledged: 0,
          error: new Error(
            'the stored room record has a form this client does not know; not overwritten',
          ),
        };
      }
      if (this.emptyOnSave) this.#markAllDeleted(outcome.value.messages ?? []);
      const merge = this.#merge(outcome.value);
      this.data = merge.record;
      this.knownPacket = outcome.packetText;
      if (merge.changesLocal) this.onChange(this);
      if (!merge.addsToStored) {
        this.#forgetIntents(this.intentSeq);
        this.emptyOnSave = false;
        return { ok: true, acknowledged: 0, alreadyStored: true };
      }
    } else if (outcome.status === LoadStatus.NO_TOKEN) {
      return { ok: false, acknowledged: 0, noToken: true };
    } else if (this.#storedIsMixed(outcome)) {
      // The nodes hold parts of versions that make no whole one (saves of
      // several members crossed). The copy in memory is the best there is:
      // it is written, and the members whose saves were cut merge theirs in.
      this.log.warn('Stored room unreadable; saving the copy in memory');
    } else if (outcome.status !== LoadStatus.VALUE && outcome.status !== LoadStatus.ABSENT) {
      return {
        ok: false,
        acknowledged: 0,
        error: new Error(`the room could not be read before saving: ${outcome.status}`),
      };
    }
    // Nothing awaits between taking the sequence number and the record's
    // text, which the store takes at once.
    const seq = this.intentSeq;
    const result = await this.store.save(this.chatId, this.data, this.encKey);
    if (result.ok) {
      this.keyConfirmed = true;
      this.knownPacket = result.packetText;
      this.#forgetIntents(seq);
      this.emptyOnSave = false;
    }
    this.lastRoundMs = this.clock.now() - started;
    return result;
  }

  #forgetIntents(uptoSeq) {
    for (const [key, intent] of this.intents) {
      if (intent.seq <= uptoSeq) this.intents.delete(key);
    }
    for (const [key, seq] of this.unsaved) {
      if (seq <= uptoSeq) this.unsaved.delete(key);
    }
  }

  // A little after a save: another member who read before this save and
  // wrote after it has replaced it; merge what they wrote and save again.
  async #check() {
    if (this.saving || this.dirty) return;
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
    if (this.#storedIsMixed(outcome)) {
      this.save();
      return;
    }
    if (this.absorb(outcome)) this.onChange(this);
  }

  // Whether a stored version that does not decrypt can only be parts of
  // versions that crossed: this room's key has read the room before.
  #storedIsMixed(outcome) {
    return outcome.status === LoadStatus.DECRYPT_FAILED && this.keyConfirmed;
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
