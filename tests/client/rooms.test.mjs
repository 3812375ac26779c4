// Rooms against three real nodes: every save merges the stored version
// first, a save is done only when two nodes took it, and nothing one member
// does is lost to another member's save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../../testkit/wait.mjs';
import { Cluster, LoadStatus, pageModule, quietLog, testKeys } from './support.mjs';

const { Room, messageTarget } = await pageModule('rooms.js');
const { createRecordStore } = await pageModule('record-store.js');

let cluster;
before(async () => {
  cluster = await Cluster.start();
});
after(async () => {
  for (const room of rooms) room.dispose();
  await cluster?.stop();
});

// Bounds each wait for the rooms' retries; measures nothing.
const WAIT_MS = 20000;
const rooms = [];
let chats = 0;
const newChatId = () => `room-${process.pid}-${++chats}-0000-0000`;

// A member with the room open: loads it (with whatever nodes answer now) and opens it.
async function member(
  chatId,
  handle,
  { clock = Date, log = quietLog(), store = cluster.store({ log }) } = {},
) {
  const keys = await testKeys('room password', chatId);
  const syncLine = [];
  const room = new Room({
    chatId,
    store,
    clock,
    log,
    onSyncText: (_, text) => syncLine.push(text),
  });
  rooms.push(room);
  const outcome = await store.load(chatId, keys.encKey);
  room.open(keys, outcome);
  return { room, handle, syncLine, log, outcome, keys };
}

async function send(m, text) {
  m.room.append(await m.room.composeMessage(text, m.handle));
  return m.room.save();
}

async function stored(chatId) {
  const { encKey } = await testKeys('room password', chatId);
  const outcome = await cluster.store({ faults: false }).load(chatId, encKey);
  assert.equal(outcome.status, LoadStatus.VALUE, `the room reads (${outcome.status})`);
  return outcome.value;
}
const texts = (record) => record.messages.map((m) => m.text);

test('a room opened from an incomplete load never replaces the stored room', async () => {
  const chatId = newChatId();
  const bob = await member(chatId, 'bob');
  for (const text of ['one', 'two', 'three']) assert.equal((await send(bob, text)).ok, true);

  const openCutOff = async (handle) => {
    cluster.down.add(2);
    cluster.down.add(3);
    const m = await member(chatId, handle);
    assert.equal(m.outcome.status, LoadStatus.INCOMPLETE);
    assert.deepEqual(m.room.messages, []);
    return m;
  };
  try {
    // The nodes are back by the time of the first save: it reads and merges.
    const ann = await openCutOff('ann');
    cluster.down.clear();
    assert.equal((await send(ann, 'four')).ok, true);
    assert.deepEqual(texts(await stored(chatId)), ['one', 'two', 'three', 'four']);
    assert.deepEqual(texts(ann.room.data), ['one', 'two', 'three', 'four']);

    // Still unreadable at the first save (reads fail, stores would arrive):
    // nothing is written, the change waits.
    const cy = await openCutOff('cy');
    cluster.down.clear();
    cluster.readsDown.add(2);
    cluster.readsDown.add(3);
    const result = await send(cy, 'five');
    assert.equal(result.ok, false, 'the room cannot be read, so it is not written');
    assert.equal(cy.syncLine.at(-1), 'Save Failed');
    assert.ok(cy.log.entries.some((e) => e.level === 'error' && e.text.startsWith('Save Failed')));
    assert.deepEqual(texts(await stored(chatId)), ['one', 'two', 'three', 'four']);
    cluster.readsDown.clear();
    assert.deepEqual(texts(await stored(chatId)), ['one', 'two', 'three', 'four']);
    // The room tries again by itself and merges.
    await waitFor(async () => texts(await stored(chatId)).length === 5, {
      what: 'the retried save',
      timeoutMs: WAIT_MS,
    });
    assert.deepEqual(texts(await stored(chatId)), ['one', 'two', 'three', 'four', 'five']);
    assert.equal(cy.syncLine.at(-1), 'Synced');
  } finally {
    cluster.down.clear();
    cluster.readsDown.clear();
  }
});

test('a save is done only when two nodes took it; otherwise it is kept and retried', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  assert.equal((await send(ann, 'first')).ok, true);
  cluster.storesDown.add(1);
  cluster.storesDown.add(2);
  try {
    const result = await send(ann, 'second');
    assert.equal(result.ok, false);
    // Two refusals decide it; node 3's acknowledgement may still be on its way.
    assert.ok(result.acknowledged <= 1);
    assert.equal(ann.syncLine.at(-1), 'Save Failed');
    assert.equal(ann.room.hasUnsavedChanges, true);
    cluster.storesDown.clear();
    await waitFor(async () => texts(await stored(chatId)).includes('second'), {
      what: 'the retried save',
      timeoutMs: WAIT_MS,
    });
    // The nodes may hold it a moment before the room has their answers.
    await waitFor(() => ann.syncLine.at(-1) === 'Synced', {
      what: 'the retried save reported',
      timeoutMs: WAIT_MS,
    });
  } finally {
    cluster.storesDown.clear();
  }
});

test('a node that missed a save while it was away is given the head by the check after the save', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  assert.equal((await send(ann, 'one')).ok, true);
  cluster.storesDown.add(3);
  try {
    assert.equal((await send(ann, 'two')).ok, true);
  } finally {
    cluster.storesDown.clear();
  }
  // Nodes 2 and 3 alone rebuild the record only once node 3 holds the
  // version node 2 holds.
  const fromTwoAndThree = async () => {
    cluster.down.add(1);
    try {
      const outcome = await cluster.store().load(chatId, ann.keys.encKey, { quiet: true });
      return outcome.value ? texts(outcome.value).join() : outcome.status;
    } finally {
      cluster.down.delete(1);
    }
  };
  assert.equal(await fromTwoAndThree(), LoadStatus.DECRYPT_FAILED, 'node 3 is behind');
  await waitFor(async () => (await fromTwoAndThree()) === 'one,two', {
    what: 'node 3 to hold the head',
    timeoutMs: WAIT_MS,
  });
});

test('a room whose nodes each hold another version is opened from the newest one two nodes still keep, and written over with it', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  assert.equal((await send(ann, 'one')).ok, true);
  // 'two' is saved on nodes 1 and 2 while node 3 misses it; then a save of
  // 'three' reaches node 1 alone. No two nodes hold one version now, and
  // the saved 'two' is node 2's current version and among node 1's earlier
  // ones.
  try {
    cluster.storesDown.add(3);
    assert.equal((await send(ann, 'two')).ok, true);
    cluster.storesDown.add(2);
    assert.equal((await send(ann, 'three')).ok, false);
  } finally {
    cluster.storesDown.clear();
  }
  ann.room.dispose();
  // Node 1's store of 'three' may still be on its way.
  await ann.room.store.idle();
  const plain = await cluster.store().load(chatId, ann.keys.encKey, { quiet: true });
  assert.equal(plain.status, LoadStatus.DECRYPT_FAILED, 'no whole version is current');

  const opened = await cluster.store().load(chatId, ann.keys.encKey, { recover: true });
  assert.equal(opened.recovered, true);
  assert.deepEqual(texts(opened.value), ['one', 'two']);

  // A member who opens it writes it over the crossed versions shortly.
  const cy = await member(chatId, 'cy', { store: cluster.store() });
  await cy.room.open(cy.keys, opened);
  assert.deepEqual(texts(cy.room.data), ['one', 'two']);
  await waitFor(
    async () => {
      const now = await cluster.store().load(chatId, ann.keys.encKey, { quiet: true });
      return now.status === LoadStatus.VALUE && texts(now.value).join() === 'one,two';
    },
    { what: 'the recovered version stored again', timeoutMs: WAIT_MS },
  );
});

test('an announcement of a version the room knows reads nothing; one of another version reads', async () => {
  let reads = 0;
  const counting = (url, init) => {
    if ((init?.method ?? 'GET') === 'GET') reads += 1;
    return cluster.fetch(url, init);
  };
  const store = createRecordStore({
    nodes: cluster.nodes,
    getToken: () => cluster.token,
    getFetch: () => counting,
    log: quietLog(),
  });
  const ann = await member(newChatId(), 'ann', { store });
  const saved = await send(ann, 'one');
  assert.equal(saved.ok, true);
  const versions = (await Promise.all(saved.stores)).map((answer) => answer.version);
  reads = 0;
  for (const [node, version] of versions.entries())
    assert.equal(await ann.room.reload({ announced: { node, version } }), false);
  assert.equal(reads, 0, 'its own store, announced by each node');
  await ann.room.reload({ announced: { node: 0, version: versions[0] + 1 } });
  assert.equal(reads, 3, 'a version it does not know');
});

test('two members sending at once both keep every message', async () => {
  const chatId = newChatId();
  const first = await member(chatId, 'ann');
  await send(first, 'opening message');
  const ann = first;
  const bob = await member(chatId, 'bob');
  const sends = [];
  for (let n = 0; n < 50; n++) {
    sends.push(send(ann, `ann ${n}`));
    sends.push(send(bob, `bob ${n}`));
  }
  await Promise.all(sends);
  const expected = [
    'opening message',
    ...Array.from({ length: 50 }, (_, n) => [`ann ${n}`, `bob ${n}`]).flat(),
  ].sort();
  await waitFor(async () => texts(await stored(chatId)).length === 101, {
    what: 'all 101 messages stored',
    timeoutMs: 30000,
  });
  const record = await stored(chatId);
  assert.deepEqual(texts(record).sort(), expected);
  assert.equal(new Set(record.messages.map((m) => m.nonce)).size, 101, 'each message once');
  const ids = record.messages.map((m) => m.id);
  assert.deepEqual(
    ids,
    [...ids].sort((a, b) => a - b),
    'in id order',
  );
});

test('saves that crossed on the two nodes left up are repaired, and both messages kept', async () => {
  const chatId = newChatId();
  const ann0 = await member(chatId, 'ann');
  await send(ann0, 'before');
  // Node 1 gets ann's store before bob's, node 2 bob's before ann's: each
  // save has two acknowledgements, and node 1 and node 2 hold parts of
  // different versions, with node 3 down.
  const arrived = { ann: new Map(), bob: new Map() };
  for (const who of Object.values(arrived))
    for (const k of [1, 2]) {
      let done;
      who.set(k, { promise: new Promise((resolve) => (done = resolve)), done });
    }
  const crossing = (me, other, waitAt) => async (url, init) => {
    const k = cluster.trio.urls.indexOf(new URL(url).origin) + 1;
    if (init?.method !== 'POST' || !arrived[me].has(k)) return cluster.fetch(url, init);
    if (k === waitAt) await arrived[other].get(k).promise;
    try {
      return await cluster.fetch(url, init);
    } finally {
      arrived[me].get(k).done();
      arrived[me].delete(k);
    }
  };
  const storeFor = (fetch) =>
    createRecordStore({
      nodes: cluster.nodes,
      getToken: () => cluster.token,
      getFetch: () => fetch,
      log: quietLog(),
    });
  const ann = await member(chatId, 'ann', { store: storeFor(crossing('ann', 'bob', 2)) });
  const bob = await member(chatId, 'bob', { store: storeFor(crossing('bob', 'ann', 1)) });
  cluster.down.add(3);
  try {
    const saves = await Promise.all([send(ann, 'ann crossed'), send(bob, 'bob crossed')]);
    assert.deepEqual(
      saves.map((r) => r.ok),
      [true, true],
    );
    await waitFor(
      async () => {
        const { encKey } = await testKeys('room password', chatId);
        const outcome = await cluster.store().load(chatId, encKey);
        return (
          outcome.status === LoadStatus.VALUE &&
          texts(outcome.value).sort().join() === 'ann crossed,before,bob crossed'
        );
      },
      { what: 'both messages readable from nodes 1 and 2', timeoutMs: WAIT_MS },
    );
  } finally {
    cluster.down.clear();
  }
});

test('deletions, reactions and tombstones survive a save from an older copy', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  for (const text of ['keep', 'delete me', 'react to me']) await send(ann, text);
  const bob = await member(chatId, 'bob'); // bob's copy: all three, no reactions

  const [, doomed, liked] = ann.room.messages;
  assert.equal(ann.room.deleteMessage(messageTarget(doomed)), true);
  assert.equal(ann.room.toggleReaction(messageTarget(liked), '👍', 'ann'), true);
  assert.equal((await ann.room.save()).ok, true);

  bob.room.toggleReaction(messageTarget(bob.room.messages[0]), '😂', 'bob');
  assert.equal((await send(bob, 'from the older copy')).ok, true);
  let record = await stored(chatId);
  assert.deepEqual(texts(record), ['keep', 'react to me', 'from the older copy']);
  assert.deepEqual(record.messages[1].reactions, { '👍': ['ann'] });
  assert.deepEqual(record.messages[0].reactions, { '😂': ['bob'] });
  assert.deepEqual(texts(bob.room.data), texts(record), "bob's copy took in ann's changes");

  // ann takes her reaction back while bob, who has seen it, saves again.
  ann.room.toggleReaction(messageTarget(liked), '👍', 'ann');
  assert.equal((await ann.room.save()).ok, true);
  assert.equal((await send(bob, 'again')).ok, true);
  record = await stored(chatId);
  assert.deepEqual(record.messages[1].reactions, { '👍': [] }, 'an emptied list stays');

  ann.room.markDeleted();
  assert.equal((await ann.room.save()).ok, true);
  assert.equal((await send(bob, 'after the deletion')).ok, true);
  record = await stored(chatId);
  assert.equal(record.status, 'DELETED');
  assert.deepEqual(texts(record), ['after the deletion']);
});

test('deleting removes exactly that message, also when another shares its id', async () => {
  const chatId = newChatId();
  const sameMoment = { now: () => 1_700_000_000_000 };
  const ann = await member(chatId, 'ann', { clock: sameMoment });
  await send(ann, 'from ann');
  const bob = await member(chatId, 'bob', { clock: sameMoment });
  await send(bob, 'from bob');
  const viewer = await member(chatId, 'cy');
  const [annMessage, bobMessage] = viewer.room.messages;
  assert.equal(annMessage.id, bobMessage.id);
  assert.equal(bobMessage.text, 'from bob');

  viewer.room.deleteMessage(messageTarget(bobMessage));
  assert.equal((await viewer.room.save()).ok, true);
  assert.deepEqual(texts(await stored(chatId)), ['from ann']);

  viewer.room.toggleReaction(messageTarget(annMessage), '👍', 'cy');
  await viewer.room.save();
  assert.deepEqual((await stored(chatId)).messages[0].reactions, { '👍': ['cy'] });
});

test('a stored room this client cannot read as a room is not overwritten', async () => {
  const chatId = newChatId();
  const { encKey } = await testKeys('room password', chatId);
  const foreign = { messages: 'a format from elsewhere', lastActive: 3 };
  assert.equal((await cluster.store().save(chatId, foreign, encKey)).ok, true);
  const ann = await member(chatId, 'ann');
  assert.deepEqual(ann.room.messages, []);
  assert.equal((await send(ann, 'hello')).ok, false);
  assert.deepEqual(await stored(chatId), foreign);
});
