// Every chat of the keychain is live, in Chromium against three real nodes:
// a message in a chat that is not open is counted in the sidebar and the
// title without any action; opening the chat clears the count, and the
// mark is kept in the keychain across a reload; a chat never opened counts
// what it holds; fifty chats ride on one stream per node; a message from
// someone else notifies, naming the chat and the sender, without its text
// when the user turned text off, and the user's own never does.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  ChatWorld,
  chooseChat,
  listenMetrics,
  openChat,
  send,
  unlocked,
  waitForSync,
} from '../../testkit/browser/chat-page.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const WAIT_MS = 60000;

let world, seeder;
before(async () => {
  world = await ChatWorld.start();
  seeder = await world.trio.token('seeder');
});
after(async () => {
  await world?.close();
});

let members = [];
afterEach(async () => {
  for (const member of members.splice(0)) await member.page.context().close();
});

const member = async (handle, rooms, options) => {
  const joined = await world.openMember(handle, rooms, options);
  members.push(joined);
  return joined;
};

// A room on the nodes holding messages [text, handle]: its keychain entry.
async function newRoom(name, messages = []) {
  const entry = { id: randomUUID(), name, savedPass: `${name} password` };
  const base = Date.now() - 60000;
  const saved = await world.writeRoom(seeder, entry.id, entry.savedPass, {
    messages: messages.map(([text, handle], k) => storedMessage(text, handle, base + k)),
    lastActive: Date.now(),
  });
  assert.equal(saved.ok, true, `room "${name}" stored`);
  return entry;
}

// The sidebar's unread badges by chat name, and the page's title.
const marks = (page) =>
  page.evaluate(() => ({
    badges: Object.fromEntries(
      [...document.querySelectorAll('.chat-list-item')]
        .filter((item) => item.querySelector('.unread-badge'))
        .map((item) => [
          item.querySelector('h3').textContent,
          item.querySelector('.unread-badge').textContent,
        ]),
    ),
    title: document.title,
  }));

async function untilMarks(page, expected, what) {
  let last;
  await waitFor(
    async () => {
      last = await marks(page);
      return JSON.stringify(last) === JSON.stringify(expected);
    },
    { timeoutMs: WAIT_MS, what: `${what} (shows ${JSON.stringify(last)})` },
  ).catch((error) => {
    error.message += ` — shows ${JSON.stringify(last)}`;
    throw error;
  });
}

test('a message in a chat not open is counted at once; opening clears it, and the mark outlives a reload; a chat never opened counts what it holds', async () => {
  const open = await newRoom('Open', [['hello', 'seeder']]);
  const other = await newRoom('Other');
  const never = await newRoom('Never', [
    ['one', 'bo'],
    ['two', 'bo'],
  ]);
  const al = await member('al', [open, other, never]);
  const title = 'Vondrel Doruvu Hub';
  // The open chat was read on opening; "Never" holds two from bo.
  await untilMarks(al.page, { badges: { Never: '2' }, title: `(2) ${title}` }, 'the first counts');

  const bo = await member('bo', [other]);
  await send(bo.page, 'are you there?');
  await waitForSync(bo.page);
  await untilMarks(
    al.page,
    { badges: { Other: '1', Never: '2' }, title: `(3) ${title}` },
    "bo's message counted in Other",
  );

  await openChat(al.page, other);
  await untilMarks(al.page, { badges: { Never: '2' }, title: `(2) ${title}` }, 'Other read');
  // The mark reaches the stored keychain; a reload and unlock find it there.
  await waitFor(
    async () => {
      const stored = await world.readKeychain(al.token, al.master);
      return typeof stored.value?.find((e) => e.id === other.id)?.read === 'number';
    },
    { timeoutMs: WAIT_MS, what: "Other's read mark in the stored keychain" },
  );
  // The page again, from its address with the token (the page takes the
  // token out of its address, so a plain reload would ask for it).
  await al.page.goto('about:blank');
  await al.page.goto(`${world.server.origin}/#token=${al.token}`);
  await unlocked(al.page, al.master);
  await untilMarks(
    al.page,
    { badges: { Never: '2' }, title: `(2) ${title}` },
    'the same counts after a reload',
  );
  assert.deepEqual(al.page.watch.unexpected(), []);
  assert.deepEqual(bo.page.watch.unexpected(), []);
});

test('fifty chats ride on one listen stream per node, and a message in the fiftieth marks it', async () => {
  const rooms = [];
  for (let k = 1; k <= 50; k++) rooms.push(await newRoom(`Chat ${k}`, [[`seed ${k}`, 'al']]));
  const openStreams = async () =>
    (await Promise.all(world.trio.metricsUrls.map(listenMetrics))).map((m) => m.open);
  // The pages of the test before have gone: no stream is open.
  await waitFor(async () => (await openStreams()).every((n) => n === 0), {
    timeoutMs: WAIT_MS,
    what: 'no stream open on the nodes',
  });
  const al = await member('al', rooms);
  await waitFor(async () => (await openStreams()).every((n) => n === 1), {
    timeoutMs: WAIT_MS,
    what: 'one stream open on each node',
  });
  const last = rooms.at(-1);
  const stored = await world.readRoom(seeder, last.id, last.savedPass);
  await world.writeRoom(seeder, last.id, last.savedPass, {
    ...stored.value,
    messages: [...stored.value.messages, storedMessage('news in fifty', 'bo')],
  });
  await untilMarks(
    al.page,
    { badges: { 'Chat 50': '1' }, title: '(1) Vondrel Doruvu Hub' },
    'the fiftieth chat marked',
  );
  assert.deepEqual(await openStreams(), [1, 1, 1], 'still one stream per node');
  assert.deepEqual(al.page.watch.unexpected(), []);
});

// Records the notifications the page makes, passing them on.
const recordNotifications = () => {
  const Real = window.Notification;
  window.__notifications = [];
  window.Notification = class extends Real {
    constructor(title, options = {}) {
      super(title, options);
      window.__notifications.push({ title, body: options.body, tag: options.tag });
    }
  };
};

test('a message from someone else notifies with the chat and the sender; with text turned off, without the text; the own never', async () => {
  const open = await newRoom('Open');
  const team = await newRoom('Team');
  const al = await member('al', [open, team], {
    permissions: ['notifications'],
    initScript: recordNotifications,
  });
  const notes = () => al.page.evaluate(() => window.__notifications);
  const bo = await member('bo', [team]);

  await send(bo.page, 'lunch at noon?');
  await waitForSync(bo.page);
  await waitFor(async () => (await notes()).length === 1, {
    timeoutMs: WAIT_MS,
    what: 'one notification',
  });
  assert.deepEqual(await notes(), [{ title: 'Team', body: 'bo: lunch at noon?', tag: team.id }]);

  // Text off for Team, from its chat menu; then back in the other chat.
  await openChat(al.page, team);
  await al.page.click('#burger-btn');
  await al.page.click('#notify-text-btn');
  assert.equal(await al.page.textContent('#notify-text-btn'), 'Show Text in Notifications');
  await chooseChat(al.page, 'Open');
  await openChat(al.page, open);

  // al's own message, written from elsewhere, says nothing; bo's says who.
  const stored = await world.readRoom(seeder, team.id, team.savedPass);
  await world.writeRoom(seeder, team.id, team.savedPass, {
    ...stored.value,
    messages: [...stored.value.messages, storedMessage('from my phone', 'al')],
  });
  await send(bo.page, 'the secret plan');
  await waitForSync(bo.page);
  await waitFor(async () => (await notes()).length === 2, {
    timeoutMs: WAIT_MS,
    what: 'a second notification',
  });
  assert.deepEqual((await notes())[1], {
    title: 'Team',
    body: 'New message from bo',
    tag: team.id,
  });
  // Nothing else comes: give a late one the time to show.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.equal((await notes()).length, 2);
  assert.deepEqual(al.page.watch.unexpected(), []);
});
