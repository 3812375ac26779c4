// Rooms whose history is sealed into pages, in Chromium against three real
// nodes, with bounds so small that sealing happens all the time: five busy
// pages and a node that goes away midway lose and repeat nothing, and a
// reaction and a deletion on sealed messages from two pages at once both
// survive and reach both pages without reopening the room.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { ChatWorld, send, bubbleTexts } from '../../testkit/browser/chat-page.mjs';
import { configModule } from '../../testkit/browser/client-config.mjs';
import { allBubbleTexts, scrollToFirstMessage } from '../../testkit/browser/message-list.mjs';
import { waitFor } from '../../testkit/wait.mjs';

const SEAL_BOUNDS = { high: 40, low: 10, pageMessages: 30 };
const WAIT_MS = 60000;

let world;
before(async () => {
  world = await ChatWorld.start();
  world.overrides['/js/config.js'] = configModule(world.trio.urls, { sealBounds: SEAL_BOUNDS });
});
after(async () => {
  await world?.close();
});

let members = [];
afterEach(async () => {
  for (const member of members.splice(0)) await member.page.context().close();
});

// A member with the room in the keychain, unlocked, with the room open.
const member = (handle, room) =>
  world.openMember(handle, [room], { onPage: (joined) => members.push(joined) });

const newRoom = (name) => ({ id: randomUUID(), name, savedPass: `${name} password` });

// Types a message and presses Enter; resolves once the page took the text.
async function sendTaken(page, text) {
  await send(page, text);
  await page.waitForFunction(() => document.getElementById('message-input').value === '', null, {
    timeout: WAIT_MS,
  });
}

const synced = (page) =>
  page.evaluate(() => document.getElementById('sync-status').textContent === 'Synced');

async function storedHead(room, token) {
  const outcome = await world.readRoom(token, room.id, room.savedPass);
  return outcome.value;
}

// Every message of the room as a page shows it, read from the first message
// to the last after scrolling back to the first; checks that none is shown
// twice.
async function everyMessage(page, what) {
  await scrollToFirstMessage(page);
  const texts = await allBubbleTexts(page);
  assert.equal(new Set(texts).size, texts.length, `${what} shows each message once`);
  return texts;
}

test('five pages sending 200 messages each while a node restarts: every page and a fresh one hold all 1,000 once, in order', async () => {
  const PER_PAGE = 200;
  const room = newRoom('Busy');
  const crowd = [];
  for (const handle of ['ann', 'bob', 'cy', 'dee', 'eve']) crowd.push(await member(handle, room));

  const sendAll = async ({ page, handle }, k0, k1) => {
    for (let k = k0; k < k1; k++) await sendTaken(page, `${handle} ${k}`);
  };
  await Promise.all(crowd.map((who) => sendAll(who, 0, PER_PAGE / 2)));
  // Node 2 stops and comes back while the second half is sent.
  await Promise.all([
    ...crowd.map((who) => sendAll(who, PER_PAGE / 2, PER_PAGE)),
    world.trio.restart(2, { down: () => sleep(3000) }),
  ]);

  const expected = crowd.flatMap(({ handle }) =>
    Array.from({ length: PER_PAGE }, (_, k) => `${handle} ${k}`),
  );
  await waitFor(
    async () => (await Promise.all(crowd.map((who) => synced(who.page)))).every(Boolean),
    {
      what: 'every page synced',
      timeoutMs: 120000,
      intervalMs: 250,
    },
  );
  const head = await storedHead(room, crowd[0].token);
  assert.ok(head.pages.length > 20, `the history is in ${head.pages.length} pages`);
  assert.ok(head.messages.length <= SEAL_BOUNDS.high, `the head holds ${head.messages.length}`);

  const fresh = await member('reader', room);
  for (const who of [...crowd, fresh]) {
    let texts = [];
    await waitFor(
      async () => {
        texts = await everyMessage(who.page, who.handle);
        return texts.length === expected.length;
      },
      { what: `${who.handle}'s page holding all 1,000`, timeoutMs: WAIT_MS, intervalMs: 500 },
    );
    assert.deepEqual([...texts].sort(), [...expected].sort(), `${who.handle} holds every message`);
    for (const { handle } of crowd)
      assert.deepEqual(
        texts.filter((t) => t.startsWith(`${handle} `)),
        expected.filter((t) => t.startsWith(`${handle} `)),
        `${who.handle} shows ${handle}'s messages in the order sent`,
      );
  }
});

// The bubble of the message `text` in the window (scrolled into view).
async function bubbleOf(page, text) {
  const locator = page.locator('#messages-wrapper .message-bubble', {
    has: page.locator(`text="${text}"`),
  });
  await locator.scrollIntoViewIfNeeded();
  return locator;
}

async function openOptions(page, text) {
  await (await bubbleOf(page, text)).locator('.message-meta').click();
  await page.waitForFunction(
    () => getComputedStyle(document.getElementById('message-options-modal')).display === 'flex',
  );
}

const scrollToFirst = (page) => scrollToFirstMessage(page);

const pillsOf = async (page, text) =>
  (await bubbleOf(page, text)).locator('.reaction-pill').allTextContents();

test('a reaction and a deletion on sealed messages from two pages at once: both kept, both pages show them live', async () => {
  const room = newRoom('Old talk');
  const ann = await member('ann', room);
  // Two seals of one whole page each (at the 41st and the 71st message).
  const SENT = 75;
  for (let k = 0; k < SENT; k++) await sendTaken(ann.page, `old ${k}`);
  await waitFor(() => synced(ann.page), { what: 'the sends saved', timeoutMs: WAIT_MS });
  const bob = await member('bob', room);
  assert.ok((await storedHead(room, ann.token)).pages.length >= 2, 'old messages are sealed');

  for (const who of [ann, bob]) await scrollToFirst(who.page);
  // Bob reacts to ann's first message, ann deletes her second, at once.
  await Promise.all([
    (async () => {
      await openOptions(bob.page, 'old 0');
      await bob.page.click('#message-options-modal .emoji-opt[data-emoji="👍"]');
    })(),
    (async () => {
      await openOptions(ann.page, 'old 1');
      await ann.page.click('#msg-opt-delete');
      await ann.page.click('#confirm-delete-btn');
    })(),
  ]);

  for (const who of [ann, bob]) {
    let shown = null;
    try {
      await waitFor(
        async () => {
          await scrollToFirst(who.page);
          const texts = await bubbleTexts(who.page);
          shown = { first: texts.slice(0, 3), pills: await pillsOf(who.page, 'old 0') };
          return !texts.includes('old 1') && shown.pills.join() === '👍 1';
        },
        { what: `${who.handle}'s page showing both changes`, timeoutMs: WAIT_MS, intervalMs: 500 },
      );
    } catch (error) {
      const sync = await who.page.textContent('#sync-status');
      error.message += ` — it shows ${JSON.stringify(shown)}, sync line "${sync}"`;
      throw error;
    }
  }
  const fresh = await member('reader', room);
  const texts = await everyMessage(fresh.page, 'a fresh page');
  assert.equal(texts.length, SENT - 1, 'every message but the deleted one');
  assert.ok(!texts.includes('old 1'));
  await scrollToFirst(fresh.page);
  assert.deepEqual(await pillsOf(fresh.page, 'old 0'), ['👍 1']);
});
