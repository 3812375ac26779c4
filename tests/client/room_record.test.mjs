// Two copies of a room becoming one: the rules every save and reload rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';

const {
  mergeRoomRecords,
  messageKey,
  isWritableRoomRecord,
  roomRecordForMemory,
  reactionIntentKey,
} = await pageModule('room-record.js');

const msg = (id, nonce, handle = 'ann', extra = {}) => ({
  id,
  nonce,
  handle,
  text: `text ${nonce}`,
  timestamp: new Date(id).toISOString(),
  reactions: {},
  signature: 'ab',
  ...extra,
});
const nonces = (record) => record.messages.map((m) => m.nonce ?? m.text);
const intent = (message, emoji, handle, present) => [
  reactionIntentKey(messageKey(message), emoji),
  { key: messageKey(message), emoji, handle, present, seq: 1 },
];

test('messages of both copies, each once, in id order; nothing to write when the local copy adds nothing', () => {
  const a = msg(1, 'a'),
    b = msg(2, 'b'),
    c = msg(3, 'c'),
    d = msg(4, 'd');
  const stored = { messages: [a, c, d], lastActive: 10 };
  const local = { messages: [a, b, c], lastActive: 5 };
  const { record, addsToStored, changesLocal } = mergeRoomRecords(stored, local);
  assert.deepEqual(nonces(record), ['a', 'b', 'c', 'd']);
  assert.equal(record.lastActive, 10);
  assert.equal(addsToStored, true, 'b is not stored yet');
  assert.equal(changesLocal, true, 'd is new to the local copy');

  const same = mergeRoomRecords(stored, { messages: [a, c, d], lastActive: 10 });
  assert.equal(same.addsToStored, false);
  assert.equal(same.changesLocal, false);
  assert.deepEqual(nonces(same.record), ['a', 'c', 'd']);
});

test('a deleted message stays deleted, whichever copy deleted it', () => {
  const a = msg(1, 'a'),
    b = msg(2, 'b'),
    c = msg(3, 'c');
  const deletedHere = mergeRoomRecords(
    { messages: [a, b, c], lastActive: 1 },
    { messages: [a, c], deletedNonces: ['b'], lastActive: 1 },
  );
  assert.deepEqual(nonces(deletedHere.record), ['a', 'c']);
  assert.deepEqual(deletedHere.record.deletedNonces, ['b']);
  assert.equal(deletedHere.addsToStored, true);

  const deletedThere = mergeRoomRecords(
    { messages: [a, c], deletedNonces: ['b'], lastActive: 1 },
    { messages: [a, b, c], lastActive: 1 },
  );
  assert.deepEqual(nonces(deletedThere.record), ['a', 'c']);
  assert.equal(deletedThere.changesLocal, true);
  assert.equal(deletedThere.addsToStored, false);
});

test('messages without a nonce are told apart by id, handle and text', () => {
  const plain = (id, handle, text) => ({ id, handle, text, timestamp: '', reactions: {} });
  const stored = { messages: [plain(5, 'ann', 'hi'), plain(5, 'bob', 'hi')], lastActive: 1 };
  const local = { messages: [plain(5, 'ann', 'hi'), plain(5, 'ann', 'other')], lastActive: 1 };
  const { record } = mergeRoomRecords(stored, local);
  assert.deepEqual(
    record.messages.map((m) => `${m.handle}:${m.text}`),
    ['ann:hi', 'bob:hi', 'ann:other'],
  );

  const deleted = mergeRoomRecords(stored, {
    ...local,
    deletedNonces: [messageKey(plain(5, 'bob', 'hi'))],
  });
  assert.deepEqual(
    deleted.record.messages.map((m) => `${m.handle}:${m.text}`),
    ['ann:hi', 'ann:other'],
  );
});

test("reactions: the user's own decisions from the user's copy, everyone else's from the stored copy", () => {
  const storedMessage = msg(1, 'a', 'ann', { reactions: { '👍': ['bob', 'cy'], '😂': ['me'] } });
  const localMessage = msg(1, 'a', 'ann', { reactions: { '👍': ['bob', 'me'], '😂': [] } });
  const intents = new Map([
    intent(localMessage, '👍', 'me', true),
    intent(localMessage, '😂', 'me', false),
  ]);
  const { record, addsToStored } = mergeRoomRecords(
    { messages: [storedMessage], lastActive: 1 },
    { messages: [localMessage], lastActive: 1 },
    intents,
  );
  assert.deepEqual(record.messages[0].reactions, { '👍': ['bob', 'cy', 'me'], '😂': [] });
  assert.equal(addsToStored, true);
  assert.equal(record.messages[0].signature, 'ab', 'the signature is the one sent');

  // Without decisions of the user's own the stored lists stand.
  const untouched = mergeRoomRecords(
    { messages: [storedMessage], lastActive: 1 },
    { messages: [localMessage], lastActive: 1 },
  );
  assert.deepEqual(untouched.record.messages[0].reactions, storedMessage.reactions);
  assert.equal(untouched.addsToStored, false);
});

test('a tombstone stays a tombstone; members other clients wrote are kept', () => {
  const tomb = {
    messages: [],
    status: 'DELETED',
    lastActive: 7,
    deletedNonces: ['a'],
    note: 'theirs',
  };
  const stale = { messages: [msg(1, 'a'), msg(9, 'late')], lastActive: 9, mine: 1 };
  const { record } = mergeRoomRecords(tomb, stale);
  assert.equal(record.status, 'DELETED');
  assert.deepEqual(
    nonces(record),
    [],
    'a tombstone empties the room, also of messages it does not list',
  );
  assert.equal(record.note, 'theirs');
  assert.equal(record.mine, 1);
  const sentMeanwhile = mergeRoomRecords(tomb, stale, new Map(), new Set(['late']));
  assert.deepEqual(
    nonces(sentMeanwhile.record),
    ['late'],
    'a message not yet stored is kept in the tombstone',
  );
  const plainTomb = { messages: [], status: 'DELETED', lastActive: 7 };
  assert.deepEqual(
    nonces(mergeRoomRecords(plainTomb, stale).record),
    [],
    'a tombstone without deletedNonces empties it too',
  );
  assert.equal(mergeRoomRecords(stale, tomb).record.status, 'DELETED');
});

test('stored records a client cannot merge into without dropping data are refused', () => {
  const cases = [
    [{ messages: [], lastActive: 1 }, true],
    [{ lastActive: 1 }, true],
    [{ messages: [1, 'x', null], lastActive: 1 }, true],
    [[], false],
    ['text', false],
    [null, false],
    [{ messages: 'not a list' }, false],
    [{ messages: [], deletedNonces: 'x' }, false],
  ];
  for (const [value, writable] of cases)
    assert.equal(isWritableRoomRecord(value), writable, JSON.stringify(value));
  assert.deepEqual(roomRecordForMemory({ messages: 'x', other: 1 }, 5), { messages: [], other: 1 });
  assert.deepEqual(roomRecordForMemory(['x'], 5), { messages: [], lastActive: 5 });
});

test('entries that are not messages are carried along, once', () => {
  const stored = { messages: [42, msg(2, 'b'), 'odd'], lastActive: 1 };
  const { record, addsToStored } = mergeRoomRecords(stored, {
    messages: [msg(3, 'c'), 42],
    lastActive: 1,
  });
  assert.deepEqual(
    record.messages.map((m) => (typeof m === 'object' ? m.nonce : m)),
    [42, 'odd', 'b', 'c'],
  );
  assert.equal(addsToStored, true);
});
