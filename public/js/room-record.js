// The room record and how two copies of it become one.
//
// Members save the whole room from their own copies, and the nodes keep the
// last store they received, so every save first merges the stored version
// with the copy in memory:
// - messages are one set, keyed by `nonce` (by `id`, `handle` and `text` for
//   a message written without one), in the order of their `id`;
// - a deleted message stays deleted: its key is kept in `deletedNonces`, a
//   member other clients carry along unchanged;
// - in a reaction list, what the user toggled since the last save is decided
//   by the user's copy, everything else by the stored copy;
// - a tombstone stays a tombstone;
// - members this client does not know are kept.

export const DELETED_STATUS = 'DELETED';
export const DELETED_KEYS_MEMBER = 'deletedNonces';
// The list of the room's sealed pages (js/room-pages.js) and the record's
// format: 2 for a room with pages; a record without it is a room in the
// one-record form.
export const PAGES_MEMBER = 'pages';
export const FORMAT_MEMBER = 'format';
export const ROOM_FORMAT = 2;

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The text that names a message in the set and in `deletedNonces`.
export function messageKey(message) {
  if (!isPlainObject(message)) return 'raw:' + JSON.stringify(message);
  if (typeof message.nonce === 'string' && message.nonce !== '') return message.nonce;
  return JSON.stringify([message.id ?? null, message.handle ?? null, message.text ?? null]);
}

// A stored room record this client can merge into without dropping anything
// it does not understand (a later format is left alone).
export function isWritableRoomRecord(value) {
  return (
    isPlainObject(value) &&
    (value.messages === undefined || Array.isArray(value.messages)) &&
    (value[DELETED_KEYS_MEMBER] === undefined || Array.isArray(value[DELETED_KEYS_MEMBER])) &&
    (value[PAGES_MEMBER] === undefined || Array.isArray(value[PAGES_MEMBER])) &&
    (value[FORMAT_MEMBER] === undefined ||
      (typeof value[FORMAT_MEMBER] === 'number' && value[FORMAT_MEMBER] <= ROOM_FORMAT))
  );
}

export function newRoomRecord(now) {
  return { messages: [], lastActive: now };
}

// The copy to keep in memory for a loaded value: a record whose `messages`
// is always a list. A value that is not a record gives an empty room.
export function roomRecordForMemory(value, now) {
  if (!isPlainObject(value)) return newRoomRecord(now);
  const record = { ...value };
  if (!Array.isArray(record.messages)) record.messages = [];
  return record;
}

export function deletedKeys(record) {
  const list = record[DELETED_KEYS_MEMBER];
  return new Set(Array.isArray(list) ? list.filter((key) => typeof key === 'string') : []);
}

// Key of one reaction decision: the message and the emoji.
export function reactionIntentKey(key, emoji) {
  return key + '\u0000' + emoji;
}

const idOrder = (message) =>
  isPlainObject(message) && typeof message.id === 'number' ? message.id : -Infinity;

export function sortById(messages) {
  for (let i = 1; i < messages.length; i++) {
    if (idOrder(messages[i - 1]) > idOrder(messages[i])) {
      return messages
        .map((m, at) => [m, at])
        .sort((a, b) => idOrder(a[0]) - idOrder(b[0]) || a[1] - b[1])
        .map(([m]) => m);
    }
  }
  return messages;
}

// Applies the user's reaction decisions to a stored message. Returns the
// message itself when nothing changes, otherwise a copy.
export function applyIntents(message, key, intents) {
  if (!intents || intents.size === 0 || !isPlainObject(message)) return message;
  let result = message;
  for (const intent of intents.values()) {
    if (intent.key !== key) continue;
    const reactions = result.reactions;
    if (reactions !== undefined && !isPlainObject(reactions)) continue;
    const list = reactions?.[intent.emoji];
    if (list !== undefined && !Array.isArray(list)) continue;
    const has = Array.isArray(list) && list.includes(intent.handle);
    if (has === intent.present) continue;
    const next = Array.isArray(list) ? [...list] : [];
    if (intent.present) next.push(intent.handle);
    else next.splice(next.indexOf(intent.handle), 1);
    result = { ...result, reactions: { ...(reactions ?? {}), [intent.emoji]: next } };
  }
  return result;
}

function sameReactions(a, b) {
  return JSON.stringify(a?.reactions ?? null) === JSON.stringify(b?.reactions ?? null);
}

// Merges `stored` (a writable room record read from the nodes) with `local`
// (the copy in memory). `intents`: Map of reaction decisions {key, emoji,
// handle, present} still to be saved. `unsavedKeys`: keys of the messages
// the user sent that no save has stored yet; when the stored version is a
// tombstone the local copy has not seen, only these of the local messages
// stay (the tombstone empties the room, also one written without
// `deletedNonces`). Returns {record, addsToStored,
// changesLocal, messagesChanged}: the merged record; whether it holds
// anything the stored version lacks (so it must be written); whether it
// differs from the local copy; whether its messages do (so the view must be
// redrawn).
export function mergeRoomRecords(stored, local, intents = new Map(), unsavedKeys = new Set()) {
  const tombstoneArrives = stored.status === DELETED_STATUS && local.status !== DELETED_STATUS;
  const storedMessages = Array.isArray(stored.messages) ? stored.messages : [];
  const localMessages = Array.isArray(local.messages) ? local.messages : [];

  const deleted = deletedKeys(stored);
  const storedDeletedCount = deleted.size;
  for (const key of deletedKeys(local)) deleted.add(key);
  let addsToStored = deleted.size > storedDeletedCount;
  let messagesChanged = false; // the merged message list differs from the local one
  let changesLocal = false;

  const localByKey = new Map();
  for (const message of localMessages) localByKey.set(messageKey(message), message);

  const merged = [];
  const taken = new Set();
  for (const message of storedMessages) {
    const key = messageKey(message);
    if (taken.has(key)) continue; // a message stored twice is kept once
    taken.add(key);
    if (deleted.has(key)) {
      addsToStored = true;
      if (localByKey.has(key)) messagesChanged = true;
      continue;
    }
    const withIntents = applyIntents(message, key, intents);
    if (withIntents !== message) addsToStored = true;
    const localCopy = localByKey.get(key);
    if (localCopy === undefined || !sameReactions(localCopy, withIntents)) messagesChanged = true;
    merged.push(withIntents);
  }
  for (const [key, message] of localByKey) {
    if (taken.has(key)) continue;
    if (deleted.has(key) || (tombstoneArrives && !unsavedKeys.has(key))) {
      messagesChanged = true;
      continue;
    }
    taken.add(key);
    addsToStored = true;
    merged.push(message);
  }
  if (localMessages.length !== localByKey.size) messagesChanged = true;

  const record = { ...local, ...stored };
  record.messages = sortById(merged);
  if (record.messages !== merged) messagesChanged = true;
  if (messagesChanged) changesLocal = true;
  if (deleted.size > 0) record[DELETED_KEYS_MEMBER] = [...deleted];

  const storedActive = typeof stored.lastActive === 'number' ? stored.lastActive : -Infinity;
  const localActive = typeof local.lastActive === 'number' ? local.lastActive : -Infinity;
  if (localActive > storedActive) {
    record.lastActive = localActive;
    addsToStored = true;
  } else if (storedActive > localActive) {
    changesLocal = true;
  }

  if (stored.status === DELETED_STATUS || local.status === DELETED_STATUS) {
    if (stored.status !== DELETED_STATUS) addsToStored = true;
    if (local.status !== DELETED_STATUS) changesLocal = true;
    record.status = DELETED_STATUS;
  }
  for (const name of Object.keys(local)) {
    if (!(name in stored)) addsToStored = true;
  }
  return { record, addsToStored, changesLocal, messagesChanged };
}
