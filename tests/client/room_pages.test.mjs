// Rooms whose history is sealed into pages, against three real nodes, with
// small bounds so that a few dozen messages make several pages: what is
// sealed is read back whole, edits of sealed messages from two members both
// survive, a room of the one-record form moves over by itself, a stale head
// written by a client that knows nothing of pages loses nothing, and a
// page a node lacks is given back to it when read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tokenForSlot } from '../../testkit/nodes.mjs';
import { putRecord, roomRecord } from '../../testkit/room-generator.mjs';
import { Cluster, LoadStatus, pageModule, quietLog, testKeys } from './support.mjs';

const { Room, messageTarget } = await pageModule('rooms.js');
const { DEFAULT_SEAL_BOUNDS, messagesToSeal, pageEntries } = await pageModule('room-pages.js');

const BOUNDS = {
  high: 8,
  low: 3,
  highBytes: 1 << 20,
  lowBytes: 1 << 20,
  pageMessages: 4,
  pageBytes: 1 << 20,
};

test('a seal fills whole pages and leaves a partly filled one in the head while the head stays within its marks', () => {
  const bounds = { ...DEFAULT_SEAL_BOUNDS, highBytes: 4096, lowBytes: 1024 };
  const messages = (count, bytes = 0) =>
    Array.from({ length: count }, (_, k) => ({ id: k, text: 'x'.repeat(bytes) }));
  for (const [what, head, sealed] of [
    ['within the marks', messages(200), 0],
    ['one past the high mark: one whole page', messages(201), 150],
    ['a head of the one-record form: whole pages only', messages(400), 300],
    ['over the byte mark: down to the low byte mark, in one page', messages(30, 200), 26],
  ]) {
    assert.equal(messagesToSeal(head, bounds).length, sealed, what);
  }
});

let cluster;
const rooms = [];
before(async () => {
  cluster = await Cluster.start();
});
after(async () => {
  for (const room of rooms) room.dispose();
  await cluster?.stop();
});

let chats = 0;
const newChatId = () => `paged-${process.pid}-${++chats}-0000-0000`;

async function member(
  chatId,
  handle,
  { store = cluster.store({ log: quietLog() }), bounds = BOUNDS } = {},
) {
  const keys = await testKeys('room password', chatId);
  const room = new Room({ chatId, store, log: quietLog(), bounds });
  rooms.push(room);
  await room.open(keys, await store.load(chatId, keys.encKey));
  return { room, handle, keys, store };
}

async function send(m, text) {
  m.room.append(await m.room.composeMessage(text, m.handle));
  const result = await m.room.save();
  assert.equal(result.ok, true, `"${text}" saved`);
}

async function storedHead(chatId) {
  const { encKey } = await testKeys('room password', chatId);
  const outcome = await cluster.store({ faults: false }).load(chatId, encKey);
  assert.equal(outcome.status, LoadStatus.VALUE);
  return outcome.value;
}

// Everything a fresh member sees after scrolling back to the first message.
async function readBack(chatId, { bounds } = {}) {
  const fresh = await member(chatId, 'reader', { store: cluster.store({ faults: false }), bounds });
  let pages = 0;
  while (fresh.room.timeline().hasOlder) {
    assert.equal(await fresh.room.loadOlder(), true, 'each older page reads');
    pages += 1;
  }
  return { messages: fresh.room.timeline().messages, pages, room: fresh.room };
}

const textsOf = (messages) => messages.map((m) => m.text);
const numbered = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);

test('a long room keeps a small head and a fresh member scrolls back to its first message', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  for (const text of numbered('m', 40)) await send(ann, text);

  const head = await storedHead(chatId);
  assert.ok(head.messages.length <= BOUNDS.high, `head holds ${head.messages.length}`);
  assert.equal(head.format, 2);
  const entries = pageEntries(head);
  assert.ok(entries.length >= 8, `${entries.length} pages listed`);
  assert.equal(
    entries.reduce((sum, e) => sum + e.n, 0) + head.messages.length,
    40,
    'pages and head hold every message once',
  );

  const fresh = await member(chatId, 'bob');
  assert.deepEqual(textsOf(fresh.room.timeline().messages), textsOf(head.messages));
  assert.equal(fresh.room.timeline().hasOlder, true);

  const { messages, pages } = await readBack(chatId);
  assert.equal(pages, entries.length);
  assert.deepEqual(textsOf(messages), numbered('m', 40));
});

test('reactions and deletions on sealed messages from two members at once both survive', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  for (const text of numbered('m', 20)) await send(ann, text);
  const bob = await member(chatId, 'bob');
  for (const m of [ann, bob]) while (m.room.timeline().hasOlder) await m.room.loadOlder();

  const target = (m, text) =>
    messageTarget(m.room.timeline().messages.find((message) => message.text === text));
  // Both in the first page, changed by both at once from the same page.
  assert.equal(ann.room.toggleReaction(target(ann, 'm 1'), '👍', 'ann'), true);
  assert.equal(bob.room.deleteMessage(target(bob, 'm 2')), true);
  assert.equal(bob.room.toggleReaction(target(bob, 'm 1'), '🎉', 'bob'), true);
  const results = await Promise.all([ann.room.save(), bob.room.save()]);
  assert.deepEqual(
    results.map((r) => r.ok),
    [true, true],
  );
  // Each sees the other's change once its stream announces the head.
  for (const m of [ann, bob]) {
    await m.room.reload();
    if (m.room.hasUnsavedChanges) await m.room.save();
  }
  await ann.room.reload();
  await bob.room.reload();

  for (const view of [ann, bob, await readBack(chatId)]) {
    const messages = view.messages ?? view.room.timeline().messages;
    assert.deepEqual(
      textsOf(messages),
      numbered('m', 20).filter((t) => t !== 'm 2'),
    );
    const liked = messages.find((m) => m.text === 'm 1');
    assert.deepEqual(liked.reactions, { '👍': ['ann'], '🎉': ['bob'] });
  }
});

test('a room of the one-record form is sealed by the next save and loses nothing', async () => {
  const chatId = newChatId();
  const keys = await testKeys('room password', chatId);
  const old = numbered('old', 60).map((text, i) => ({
    id: 1_700_000_000_000 + i,
    nonce: `old-${i}`,
    handle: 'cy',
    text,
    timestamp: new Date(1_700_000_000_000 + i).toISOString(),
    reactions: i === 7 ? { '❤️': ['cy'] } : {},
  }));
  const store = cluster.store({ faults: false });
  assert.equal(
    (await store.save(chatId, { messages: old, lastActive: Date.now() }, keys.encKey)).ok,
    true,
  );

  const ann = await member(chatId, 'ann');
  assert.equal(ann.room.timeline().messages.length, 60, 'opens as before');
  await send(ann, 'first new');
  const head = await storedHead(chatId);
  assert.ok(head.messages.length <= BOUNDS.high);
  const { messages } = await readBack(chatId);
  assert.deepEqual(textsOf(messages), [...numbered('old', 60), 'first new']);
  assert.deepEqual(messages[7].reactions, { '❤️': ['cy'] });
});

test('a stale head written by a client without pages loses nothing and undoes no deletion', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  for (const text of numbered('m', 10)) await send(ann, text);
  const stale = await storedHead(chatId);
  for (const text of numbered('n', 12)) await send(ann, text);
  while (ann.room.timeline().hasOlder) await ann.room.loadOlder();
  const doomed = ann.room.timeline().messages.find((m) => m.text === 'm 0');
  assert.equal(ann.room.deleteMessage(messageTarget(doomed)), true);
  await ann.room.save();

  // The older client saves its copy with one message of its own, last
  // writer wins, the page list it carried.
  const { encKey } = await testKeys('room password', chatId);
  const olderCopy = {
    ...stale,
    messages: [...stale.messages, { id: Date.now(), nonce: 'older-1', handle: 'old', text: 'x' }],
  };
  assert.equal((await cluster.store({ faults: false }).save(chatId, olderCopy, encKey)).ok, true);

  // Ann's next read merges it back (as after the announcement of that store).
  await ann.room.reload();
  await ann.room.save();
  const { messages } = await readBack(chatId);
  const expected = [...numbered('m', 10).slice(1), ...numbered('n', 12), 'x'];
  assert.deepEqual(textsOf(messages).sort(), expected.sort());
  assert.equal(new Set(messages.map((m) => m.nonce)).size, messages.length, 'each message once');
});

test('a page one node missed is written back to it when read', async () => {
  const chatId = newChatId();
  const ann = await member(chatId, 'ann');
  cluster.storesDown.add(3);
  try {
    for (const text of numbered('m', 12)) await send(ann, text);
  } finally {
    cluster.storesDown.clear();
  }
  const entry = pageEntries(await storedHead(chatId))[0];
  const ids = await ann.room.history.recordIds(entry.id);
  const third = () =>
    fetch(`${cluster.trio.urls[2]}/api/getcurrent?recordId=${encodeURIComponent(ids[2])}`, {
      headers: { Authorization: `Bearer ${tokenForSlot(cluster.token, 3)}` },
    }).then((r) => r.json());
  assert.deepEqual(await third(), {}, 'node 3 missed the page');

  const { room } = await readBack(chatId);
  await room.store.idle();
  const held = await third();
  assert.equal(held.parts?.length, 2, 'node 3 holds its two parts of the page again');
});

test('a room of 40,000 messages in the one-record form opens, takes a send, is sealed and keeps all 40,001', async () => {
  const chatId = newChatId();
  const keys = await testKeys('room password', chatId);
  // Messages a few seconds apart, all in the past.
  const record = await roomRecord({
    count: 40000,
    seed: 19,
    sigKey: keys.sigKey,
    spacingMs: [1000, 20000],
  });
  await putRecord(cluster.trio.urls, cluster.token, chatId, record, keys.encKey);

  const ann = await member(chatId, 'ann', { bounds: DEFAULT_SEAL_BOUNDS });
  assert.equal(ann.room.timeline().messages.length, 40000);
  await send(ann, 'the first message after moving over');

  const head = await storedHead(chatId);
  assert.ok(head.messages.length <= DEFAULT_SEAL_BOUNDS.high, `head holds ${head.messages.length}`);
  const { messages } = await readBack(chatId, { bounds: DEFAULT_SEAL_BOUNDS });
  assert.equal(messages.length, 40001);
  assert.deepEqual(
    messages.map((m) => m.nonce),
    [...record.messages.map((m) => m.nonce), messages.at(-1).nonce],
  );
  assert.equal(messages.at(-1).text, 'the first message after moving over');
});
