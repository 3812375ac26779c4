// Open rooms follow the nodes by themselves: what another member sends
// appears without any action, the own saves and versions that differ only in
// `lastActive` or `status` redraw nothing, a tombstone empties the room, one
// stream per node follows every chat, a reload that overlaps a send or a room
// switch loses nothing and touches no other room, nodes that go away and
// come back are listened to again, saves that crossed on their way to the
// nodes do not stop the room, and five busy pages end up with the same room.
//
// Every member is an account with its own token in its own browsing session;
// rooms and keychains are written to the nodes by the test beforehand, so a
// page only unlocks and chooses its chat.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  ChatWorld,
  openChat,
  waitForSync,
  send,
  bubbleTexts,
  currentChatId,
  displayed,
  trackListenStreams,
  countReloads,
  reloads,
  reloadsSettled,
  watchMessageList,
  listRedraws,
  holdRequests,
  listenMetrics,
} from '../../testkit/browser/chat-page.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { allBubbleTexts } from '../../testkit/browser/message-list.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const WAIT_MS = 30000;

let world;
let seeder;
before(async () => {
  world = await ChatWorld.start();
  seeder = await world.trio.token('seeder');
});
after(async () => {
  await world?.close();
});

// Pages of the running test, closed after it.
let members = [];
afterEach(async () => {
  for (const member of members.splice(0)) await member.page.context().close();
});

const message = (text, handle = 'seeder', id) => storedMessage(text, handle, id);

// A room stored on the nodes with messages of `texts`: its keychain entry.
async function newRoom(name, texts) {
  const entry = { id: randomUUID(), name, savedPass: `${name} password` };
  if (texts.length > 0) {
    const base = Date.now() - 60000;
    const messages = texts.map((text, k) => message(text, 'seeder', base + k));
    const saved = await world.writeRoom(seeder, entry.id, entry.savedPass, {
      messages,
      lastActive: Date.now(),
    });
    assert.equal(saved.ok, true, `room "${name}" stored`);
  }
  return entry;
}

// A member with `rooms` in the keychain, unlocked, in the first room.
// `beforeUnlock(page)` runs before the unlock (the listen streams open with
// it), `beforeOpening(page)` after it, before the room is chosen.
function member(handle, rooms, { beforeUnlock, beforeOpening } = {}) {
  return world.openMember(handle, rooms, {
    beforeOpening,
    async onPage(joined) {
      joined.streams = trackListenStreams(joined.page);
      members.push(joined);
      await beforeUnlock?.(joined.page);
    },
  });
}

const openRoom = ({ page }, room) => openChat(page, room, { timeoutMs: WAIT_MS });

// Types a message and presses Enter; resolves once the page took the text
// out of the input (never waits for a save).
async function sendTaken(page, text) {
  await send(page, text);
  await page.waitForFunction(() => document.getElementById('message-input').value === '', null, {
    timeout: WAIT_MS,
  });
}

// Waits until the page shows the bubbles `expected` (in any order with
// `anyOrder`).
async function untilBubbles(
  { page, handle },
  expected,
  what,
  { anyOrder = false, timeoutMs = WAIT_MS } = {},
) {
  const arrange = (texts) => (anyOrder ? [...texts].sort() : texts);
  const wanted = JSON.stringify(arrange(expected));
  let last = [];
  try {
    await waitFor(
      async () => {
        last = await bubbleTexts(page);
        return JSON.stringify(arrange(last)) === wanted;
      },
      { timeoutMs, intervalMs: 50, what },
    );
  } catch (error) {
    error.message += ` — ${handle}'s page shows ${JSON.stringify(last)}`;
    throw error;
  }
}

// Waits until the member's page has one open listen stream to each node for
// the room.
async function untilListening(joined, room) {
  await waitFor(
    () => {
      const nodes = joined.streams.open(room.id).map((s) => s.node);
      return nodes.length === 3 && new Set(nodes).size === 3;
    },
    { timeoutMs: WAIT_MS, what: `${joined.handle}'s three listen streams for "${room.name}"` },
  );
}

const storedValue = async (room) => (await world.readRoom(seeder, room.id, room.savedPass)).value;
const storedTexts = async (room) => (await storedValue(room)).messages.map((m) => m.text);

// What the three nodes hold for a record, as they answer it.
const heldEverywhere = (recordId) =>
  Promise.all([1, 2, 3].map((k) => world.trio.held(k, recordId, seeder)));

// Waits until the three nodes hold one version of the record (every part
// index has one text among them).
async function untilOneVersion(recordId) {
  await waitFor(
    async () => {
      const copies = new Map();
      for (const { parts = [] } of await heldEverywhere(recordId)) {
        for (const { i, d } of parts) copies.set(i, (copies.get(i) ?? new Set()).add(d));
      }
      return copies.size === 3 && [...copies.values()].every((set) => set.size === 1);
    },
    { timeoutMs: WAIT_MS, what: `the three nodes to hold one version of ${recordId}` },
  );
}

// The page's reads of a room record.
const readsOf = (room) => (url) =>
  url.pathname === '/api/getcurrent' && url.searchParams.get('recordId') === room.id;

// Console errors of the page other than network failures of node requests
// (a node that is down), when `nodesDown` says those are expected.
function consoleErrors({ page }, { nodesDown = false } = {}) {
  return page.watch.consoleErrors
    .filter(
      ({ text, url }) =>
        !(
          nodesDown &&
          /^Failed to load resource: net::ERR_/.test(text) &&
          world.trio.urls.some((node) => url.startsWith(node))
        ),
    )
    .map(({ text }) => text);
}

function assertQuiet(joined, options) {
  assert.deepEqual(consoleErrors(joined, options), [], `${joined.handle}: console errors`);
  assert.deepEqual(joined.page.watch.alerts, [], `${joined.handle}: alerts`);
}

test('a message sent in one page appears in the other without any action; the own save redraws nothing; the sync line reads "Synced" once a room is open', async () => {
  const room = await newRoom('Live', ['seed']);
  const al = await member('al', [room]);
  const bo = await member('bo', [room]);
  // Opened and shown as stored, before anything is saved.
  for (const { page } of [al, bo])
    assert.equal(await page.textContent('#sync-status'), 'Synced', 'the sync line once opened');
  await untilListening(al, room);
  await untilListening(bo, room);
  await countReloads(al.page);
  await watchMessageList(al.page);

  await sendTaken(al.page, 'hello from al');
  await untilBubbles(bo, ['seed', 'hello from al'], "al's message on bo's page");
  // Each node announces al's own save: three reloads that find nothing new.
  await waitForSync(al.page);
  await reloadsSettled(al.page, 3, "the reloads of al's own save");
  assert.equal(
    await listRedraws(al.page),
    1,
    'the send drew the list once; its announcements drew nothing',
  );

  await sendTaken(bo.page, 'hello from bo');
  await untilBubbles(al, ['seed', 'hello from al', 'hello from bo'], "bo's reply on al's page");
  assert.equal(await listRedraws(al.page), 2, 'the reply drew the list once more');
  assertQuiet(al);
  assertQuiet(bo);
});

// Versions that differ from the page's copy only in these members are not
// taken: nothing is redrawn and the copy in memory stays as it was.
const NOT_APPLIED = [
  {
    what: 'lastActive 28 minutes earlier',
    change: (value) => ({ ...value, lastActive: value.lastActive - 28 * 60000 }),
  },
  {
    what: 'status "DELETED" with the messages still there',
    change: (value) => ({ ...value, status: 'DELETED' }),
  },
];

test('a stored version that differs only in lastActive or status is not applied', async () => {
  const room = await newRoom('Quiet change', ['one', 'two']);
  const al = await member('al', [room]);
  await untilListening(al, room);
  await countReloads(al.page);
  await watchMessageList(al.page);
  let expectedReloads = 0;
  for (const { what, change } of NOT_APPLIED) {
    const saved = await world.writeRoom(
      seeder,
      room.id,
      room.savedPass,
      change(await storedValue(room)),
    );
    assert.equal(saved.ok, true);
    expectedReloads += 3;
    await reloadsSettled(al.page, expectedReloads, `the reloads announced for ${what}`);
    assert.equal(await listRedraws(al.page), 0, `${what}: no redraw`);
    assert.deepEqual(await bubbleTexts(al.page), ['one', 'two'], what);
    // The countdown reads the copy in memory, which still has the opening's
    // lastActive: well away from the last five minutes.
    assert.equal(
      await al.page.$eval('#expiry-timer', (timer) => timer.classList.contains('critical')),
      false,
      what,
    );
    assert.equal(await displayed(al.page, 'chat-app'), true, what);
  }
  assertQuiet(al);
});

// A tombstone written by another member: through the page (which keeps the
// keys of the messages it removed) and as a bare record, `messages` empty and
// `status` "DELETED".
const TOMBSTONES = [
  {
    what: 'the other member deletes the chat in their page',
    async write(room, bo) {
      await bo.page.click('#burger-btn');
      await bo.page.click('#delete-chat-btn');
      await bo.page.click('#confirm-delete-btn');
    },
  },
  {
    what: 'a tombstone with nothing but empty messages and the status',
    async write(room) {
      const value = await storedValue(room);
      const saved = await world.writeRoom(seeder, room.id, room.savedPass, {
        messages: [],
        lastActive: value.lastActive,
        status: 'DELETED',
      });
      assert.equal(saved.ok, true);
    },
  },
];

for (const { what, write } of TOMBSTONES) {
  test(`a tombstone empties the open room without an alert, and a later message is saved into it: ${what}`, async () => {
    const room = await newRoom(`Doomed ${randomUUID().slice(0, 4)}`, ['first', 'second']);
    const al = await member('al', [room]);
    const bo = await member('bo', [room]);
    await untilListening(al, room);
    await write(room, bo);
    await untilBubbles(al, [], "the room emptied on al's page");
    assert.equal(await displayed(al.page, 'chat-app'), true, 'the room stays shown');
    assert.equal(await currentChatId(al.page), room.id);

    await sendTaken(al.page, 'anyone here?');
    await waitForSync(al.page);
    const stored = await storedValue(room);
    assert.equal(stored.status, 'DELETED', 'still a tombstone');
    assert.deepEqual(
      stored.messages.map((m) => m.text),
      ['anyone here?'],
    );
    assert.deepEqual(await bubbleTexts(al.page), ['anyone here?']);
    assertQuiet(al);
  });
}

test('one stream to each node follows every chat of the keychain; switching rooms opens none and closes none', async () => {
  const first = await newRoom('First', ['in first']);
  const second = await newRoom('Second', ['in second']);
  const al = await member('al', [first, second]);
  await untilListening(al, first);
  const urls = world.trio.urls;
  // This page is the only listener now: one stream on each node.
  const untilNodes = async (what, accepted) => {
    let last = [];
    await waitFor(
      async () => {
        last = await Promise.all(world.trio.metricsUrls.map(listenMetrics));
        return last.every((m, k) => m.open === 1 && m.accepted === accepted[k]);
      },
      { timeoutMs: WAIT_MS, what: `${what} (nodes report ${JSON.stringify(last)})` },
    );
  };
  const start = await Promise.all(world.trio.metricsUrls.map(listenMetrics));
  const accepted = start.map((m) => m.accepted);
  await untilNodes('one stream open on each node', accepted);
  const streams = al.streams.all.filter((s) => s.state === 'open');
  assert.equal(streams.length, 3);
  assert.deepEqual(new Set(streams.map((s) => s.node)), new Set(urls));
  for (const stream of streams)
    assert.deepEqual([...stream.recordIds].sort(), [first.id, second.id].sort());

  await openRoom(al, second);
  await openRoom(al, first);
  await untilNodes('still the same one stream on each node', accepted);
  assert.deepEqual(
    streams.map((s) => s.state),
    ['open', 'open', 'open'],
  );
  assert.equal(al.streams.all.length, 3, 'no stream was opened for a switch');
  assertQuiet(al);
});

test('a message sent while a reload is under way survives the reload', async () => {
  const room = await newRoom('Overlap', ['seed']);
  const al = await member('al', [room]);
  const bo = await member('bo', [room]);
  await untilListening(al, room);
  await countReloads(al.page);
  // al's reads of the room wait at the page until released.
  const reads = await holdRequests(al.page, readsOf(room));
  try {
    await sendTaken(bo.page, 'from bo');
    await waitForSync(bo.page);
    await untilOneVersion(room.id);
    // The three announcements of bo's save: three reloads, each waiting for
    // its reads of the three nodes.
    await waitFor(async () => reads.held === 9 && (await reloads(al.page)).started === 3, {
      timeoutMs: WAIT_MS,
      what: "al's three reloads to wait for their nine reads",
    });

    // al sends meanwhile; the save's own reads queue behind the reloads'.
    await sendTaken(al.page, 'typed during the reload');
    reads.release(9);
    await reloadsSettled(al.page, 3, 'the three reloads to finish');
    await untilBubbles(
      al,
      ['seed', 'from bo', 'typed during the reload'],
      'the reload merged in, the sent message kept',
    );
  } finally {
    await reads.stop();
  }
  await waitForSync(al.page);
  await waitFor(async () => (await storedTexts(room)).length === 3, {
    timeoutMs: WAIT_MS,
    what: 'the stored room to hold three messages',
  });
  assert.deepEqual(await storedTexts(room), ['seed', 'from bo', 'typed during the reload']);
  await untilBubbles(
    bo,
    ['seed', 'from bo', 'typed during the reload'],
    "al's message on bo's page",
  );
  assertQuiet(al);
  assertQuiet(bo);
});

test('a slow reload of one room that finishes after a switch leaves the room switched to untouched', async () => {
  const roomA = await newRoom('Room A', ['a seed']);
  const roomB = await newRoom('Room B', ['b seed']);
  const al = await member('al', [roomA, roomB]);
  const bo = await member('bo', [roomA]);
  await untilListening(al, roomA);
  await countReloads(al.page);
  const reads = await holdRequests(al.page, readsOf(roomA));
  try {
    await sendTaken(bo.page, 'late for A');
    await waitForSync(bo.page);
    await waitFor(async () => reads.held === 9 && (await reloads(al.page)).started === 3, {
      timeoutMs: WAIT_MS,
      what: "al's three reloads of A to wait for their reads",
    });

    await openRoom(al, roomB);
    assert.deepEqual(await bubbleTexts(al.page), ['b seed']);
    const storedB = await heldEverywhere(roomB.id);
    await watchMessageList(al.page);
    // A's reloads finish now, with A's new message, while B is shown.
    reads.release();
    await reloadsSettled(al.page, 3, "A's reloads to finish");
    assert.equal(await listRedraws(al.page), 0, "A's late reloads drew nothing over B");
    assert.deepEqual(await bubbleTexts(al.page), ['b seed']);
    assert.equal(await al.page.textContent('#chat-title-display'), 'Room B');
    assert.equal(await currentChatId(al.page), roomB.id);
    assert.deepEqual(await heldEverywhere(roomB.id), storedB, 'nothing written to B');
  } finally {
    await reads.stop();
  }

  // B goes on as B, and A has what bo sent.
  await sendTaken(al.page, 'typed in B');
  await waitForSync(al.page);
  assert.deepEqual(await storedTexts(roomB), ['b seed', 'typed in B']);
  assert.deepEqual(await bubbleTexts(al.page), ['b seed', 'typed in B']);
  assert.deepEqual(await storedTexts(roomA), ['a seed', 'late for A']);
  await openRoom(al, roomA);
  await untilBubbles(al, ['a seed', 'late for A'], "room A with bo's message");
  assertQuiet(al);
  assertQuiet(bo);
});

test('a node killed and started again is listened to again, and what was sent meanwhile appears', async () => {
  const room = await newRoom('Outage', ['seed']);
  const [node1, node2, node3] = world.trio.urls;
  // al's streams to nodes 1 and 3 are cut at the page: node 2's is its only one.
  const al = await member('al', [room], {
    beforeUnlock: (page) =>
      page.route(
        (url) => url.pathname === '/api/listen' && [node1, node3].includes(url.origin),
        (route) => route.abort('connectionrefused'),
      ),
  });
  const bo = await member('bo', [room]);
  await waitFor(() => al.streams.open(room.id).some((s) => s.node === node2), {
    timeoutMs: WAIT_MS,
    what: "al's stream to node 2",
  });
  await untilListening(bo, room);

  await world.trio.nodes[1].kill();
  await sendTaken(bo.page, 'while node 2 was down');
  await waitForSync(bo.page);
  assert.deepEqual(await bubbleTexts(al.page), ['seed'], 'al has no stream that could tell');

  await world.trio.restart(2);
  await untilBubbles(
    al,
    ['seed', 'while node 2 was down'],
    'the reload once the stream to node 2 is back',
  );
  await sendTaken(bo.page, 'after the restart');
  await untilBubbles(
    al,
    ['seed', 'while node 2 was down', 'after the restart'],
    'a message announced by the restarted node',
  );
  const toNode2 = al.streams.of(room.id).filter((s) => s.node === node2);
  assert.equal(toNode2[0].state, 'failed', 'the stream to the killed node broke');
  assert.equal(toNode2.at(-1).state, 'open', 'a stream to node 2 is open again');
  assertQuiet(al, { nodesDown: true });
  assertQuiet(bo, { nodesDown: true });
});

test('with the three nodes restarted one after another, both pages and the stored room converge', async () => {
  const room = await newRoom('Rolling', ['seed']);
  const al = await member('al', [room]);
  const bo = await member('bo', [room]);
  await untilListening(al, room);
  await untilListening(bo, room);
  const firstStreams = [al, bo].flatMap((who) => who.streams.of(room.id));
  const expected = ['seed'];
  for (const k of [1, 2, 3]) {
    await world.trio.restart(k, {
      down: async () => {
        for (const who of [al, bo]) {
          await sendTaken(who.page, `${who.handle} while node ${k} was down`);
          expected.push(`${who.handle} while node ${k} was down`);
        }
      },
    });
    for (const who of [al, bo]) {
      await sendTaken(who.page, `${who.handle} after node ${k} came back`);
      expected.push(`${who.handle} after node ${k} came back`);
    }
  }
  // Every stream of the opening has ended; only streams opened again can
  // bring the last messages.
  assert.deepEqual(
    firstStreams.filter((s) => s.state === 'open'),
    [],
    'the first streams all ended',
  );
  for (const who of [al, bo]) {
    await untilBubbles(
      who,
      expected,
      `${who.handle}'s page to show all ${expected.length} messages`,
      { anyOrder: true, timeoutMs: 60000 },
    );
    await waitForSync(who.page);
    await untilListening(who, room);
  }
  await untilOneVersion(room.id);
  const stored = (await storedValue(room)).messages;
  assert.equal(new Set(stored.map((m) => m.nonce)).size, stored.length, 'each message stored once');
  assert.deepEqual(stored.map((m) => m.text).sort(), [...expected].sort());
  for (const who of [al, bo]) assertQuiet(who, { nodesDown: true });
});

test('a room whose three nodes each hold a different version, as crossing saves leave it, is saved again', async () => {
  const seed = message('seed');
  const room = await newRoom('Crossed', []);
  const al = await member('al', [room]);
  await untilListening(al, room);
  // Three members' saves, each taken in by al's page as it arrives...
  const packets = [];
  for (const text of ['v1', 'v2', 'v3']) {
    const saved = await world.writeRoom(seeder, room.id, room.savedPass, {
      messages: [seed, message(text)],
      lastActive: Date.now(),
    });
    assert.equal(saved.ok, true);
    packets.push(saved.packetText);
    await untilBubbles(
      al,
      ['seed', 'v1', 'v2', 'v3'].slice(0, packets.length + 1),
      `al's page to take in ${text}`,
    );
  }
  // Each of those versions lacked the one before, which al's page held: it
  // saved them merged. Let that save land before the nodes are crossed.
  await waitFor(
    async () => {
      const now = await world.readRoom(seeder, room.id, room.savedPass);
      return now.value?.messages?.length === 4;
    },
    { timeoutMs: 20000, what: "al's merged save of the three versions" },
  );
  await waitForSync(al.page);
  let previous = null;
  await waitFor(
    async () => {
      const now = (await world.readRoom(seeder, room.id, room.savedPass)).packetText;
      const still = now === previous;
      previous = now;
      return still;
    },
    {
      timeoutMs: 20000,
      intervalMs: 500,
      what: 'the stored room to stay the same for half a second',
    },
  );
  // ...then crossing on their way: each node kept the parts of another one.
  for (const k of [1, 2, 3]) await world.storeOnNode(k, room.id, seeder, packets[k - 1]);
  assert.equal(
    (await world.readRoom(seeder, room.id, room.savedPass)).status,
    'decrypt-failed',
    'no version is whole',
  );

  await sendTaken(al.page, 'mine');
  let last = null;
  try {
    await waitFor(
      async () => {
        last = await world.readRoom(seeder, room.id, room.savedPass);
        return last.value?.messages?.some((m) => m.text === 'mine');
      },
      { timeoutMs: 20000, what: "al's message to be stored" },
    );
  } catch (error) {
    error.message += ` (the nodes give ${last?.status}; al's sync line reads "${await al.page.textContent('#sync-status')}")`;
    throw error;
  }
  assert.deepEqual(
    last.value.messages.map((m) => m.text),
    ['seed', 'v1', 'v2', 'v3', 'mine'],
    'what al holds is stored',
  );
  await waitForSync(al.page);
});

test('five pages sending 100 messages each at once, with the live streams running, end with all 500 once', async () => {
  const PER_PAGE = 100;
  const room = await newRoom('Crowd', []);
  const crowd = [];
  for (const handle of ['p1', 'p2', 'p3', 'p4', 'p5']) crowd.push(await member(handle, [room]));
  for (const who of crowd) await untilListening(who, room);

  // Each page types its messages and submits them one after another, from
  // inside the page (the protocol round trips of driving it from outside
  // would cost more than the page's own work on two cores). Each send waits
  // only until the page has taken the text out of the input.
  await Promise.all(
    crowd.map((who) =>
      who.page.evaluate(
        async (texts) => {
          const input = document.getElementById('message-input');
          for (const text of texts) {
            input.value = text;
            input.form.requestSubmit();
            // Runs in the page, where testkit's waitFor cannot be imported.
            const deadline = Date.now() + 30000;
            while (input.value !== '') {
              if (Date.now() > deadline)
                throw new Error(`"${text}" was not taken from the input within 30 s`);
              await new Promise((resolve) => setTimeout(resolve, 5));
            }
          }
        },
        Array.from({ length: PER_PAGE }, (_, k) => `${who.handle} #${k}`),
      ),
    ),
  );

  const expected = crowd
    .flatMap((who) => Array.from({ length: PER_PAGE }, (_, k) => `${who.handle} #${k}`))
    .sort();
  let state = {};
  try {
    await waitFor(
      async () => {
        const lines = await Promise.all(crowd.map((who) => who.page.textContent('#sync-status')));
        const shown = await Promise.all(crowd.map((who) => allBubbleTexts(who.page)));
        const stored = (await world.readWholeRoom(seeder, room.id, room.savedPass)).messages;
        state = { lines, shown: shown.map((texts) => texts.length), stored: stored.length };
        return (
          lines.every((line) => line === 'Synced') &&
          stored.length === expected.length &&
          shown.every((texts) => texts.length === expected.length)
        );
      },
      {
        timeoutMs: 60000,
        intervalMs: 1000,
        what: 'every page synced, showing and storing all messages',
      },
    );
  } catch (error) {
    error.message += ` (last: ${JSON.stringify(state)})`;
    throw error;
  }
  await untilOneVersion(room.id);
  const stored = (await world.readWholeRoom(seeder, room.id, room.savedPass)).messages;
  assert.equal(
    new Set(stored.map((m) => m.nonce)).size,
    expected.length,
    'each message stored once, by nonce',
  );
  assert.deepEqual(stored.map((m) => m.text).sort(), expected);
  for (const who of crowd) {
    assert.deepEqual(
      stored.filter((m) => m.handle === who.handle).map((m) => m.text),
      Array.from({ length: PER_PAGE }, (_, k) => `${who.handle} #${k}`),
      `${who.handle}'s messages in the order sent`,
    );
    assert.deepEqual(
      (await allBubbleTexts(who.page)).sort(),
      expected,
      `${who.handle}'s page shows every message once`,
    );
    // Reads that met another page's save half-way, and saves that had to wait
    // for such a read, are reported by the page itself; nothing else is.
    assert.deepEqual(
      consoleErrors(who).filter((text) => !/^(Decrypt|Save) Failed/.test(text)),
      [],
      `${who.handle}: console errors`,
    );
    assert.deepEqual(who.page.watch.alerts, [], `${who.handle}: alerts`);
  }
});
