// The room's inactivity countdown in the page, with the page's clock held
// still by the test (its timers keep running), and the inspector page: what
// it shows for the messages on the debug channel, and what the chat page
// posts there while a user works — status lines, stream lines, failures,
// and never a secret.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import {
  ChatWorld,
  unlocked,
  createChat,
  enterRoom,
  waitForSync,
  chooseChat,
  currentChatId,
  bubbleTexts,
} from '../../testkit/browser/chat-page.mjs';
import { nativeArgon2Hex } from '../../testkit/argon2-reference.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { NodeProcess } from '../../testkit/nodes.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const WAIT_MS = 20000;
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const CHANNEL = 'vondrel_debug';
const { KEYCHAIN_SALT } = await import(
  pathToFileURL(path.join(process.env.VONDREL_WWW, 'js/crypto.js')).href
);

let world;
before(async () => {
  world = await ChatWorld.start();
  // A page of the same origin that only posts on the debug channel.
  world.overrides['/poster.html'] =
    '<!DOCTYPE html><html><head><title>poster</title></head><body></body></html>';
});
after(async () => {
  await world?.close();
});

// Browser contexts opened by the running test, and what their pages
// reported (testkit's PageWatch); closed and checked after it.
let contexts = [];
const watched = [];

afterEach(async () => {
  const problems = watched.flatMap((watch) => watch.unexpected());
  watched.length = 0;
  for (const context of contexts) await context.close();
  contexts = [];
  assert.deepEqual(problems, [], 'no console errors or page errors');
});

async function newContext(options = {}) {
  const context = await world.browser.newContext({ bypassCSP: true, ...options });
  contexts.push(context);
  return context;
}

// A page of `context` watched until the test ends (`page.watch`), allowed
// the errors matching `allowed`.
async function watchedPage(context, label, allowed = []) {
  const page = await context.newPage();
  page.watch = watchPage(page, label);
  page.watch.allow(...allowed);
  watched.push(page.watch);
  return page;
}

async function until(page, what, predicate, arg) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 50 });
  } catch (error) {
    throw new Error(
      `${what}: did not happen within ${WAIT_MS} ms (${error.message.split('\n')[0]})`,
    );
  }
}

let accounts = 0;
const freshToken = () => world.trio.token(`countdown-user-${process.pid}-${++accounts}`);
const message = storedMessage;

// ------------------------------------------------------------ countdown ----

// The chat page with `token`, its clock fixed at `time` from the start.
async function chatPageAt(token, time) {
  const context = await newContext();
  await context.clock.setFixedTime(time);
  const page = await watchedPage(context, 'chat page');
  await page.goto(`${world.server.origin}/#token=${token}`);
  return page;
}

const timer = (page) =>
  page.evaluate(() => {
    const element = document.getElementById('expiry-timer');
    return { text: element.textContent, className: element.className };
  });

// Waits until the countdown shows `text`, and checks its danger mark.
async function countdownShows(page, text, critical, why) {
  await until(
    page,
    `the countdown to show ${text} (${why})`,
    (text) => document.getElementById('expiry-timer').textContent === text,
    text,
  );
  assert.deepEqual(
    await timer(page),
    { text, className: critical ? 'expiry-timer critical' : 'expiry-timer' },
    why,
  );
}

// Types and sends `text`; resolves once the room's save has finished.
async function sendAndSync(page, text, outcome = 'Synced') {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
  await until(
    page,
    `"${text}" to be taken from the input`,
    () => document.getElementById('message-input').value === '',
  );
  await waitForSync(page, outcome);
}

async function openOptions(page, text) {
  const index = (await bubbleTexts(page)).indexOf(text);
  assert.notEqual(index, -1, `a bubble for "${text}"`);
  await page
    .locator('#messages-wrapper .message-bubble')
    .nth(index)
    .locator('.message-meta')
    .click();
  await until(
    page,
    'the options bar',
    () => getComputedStyle(document.getElementById('message-options-modal')).display === 'flex',
  );
}

async function storedRoom(token, chatId, password) {
  const outcome = await world.readRoom(token, chatId, password);
  assert.equal(outcome.status, 'value', `the room reads from the nodes (${outcome.status})`);
  return outcome.value;
}

test('sending and reacting restart the countdown; deleting a message does not', async () => {
  const token = await freshToken();
  const t0 = Math.floor(Date.now() / SECOND) * SECOND;
  const page = await chatPageAt(token, t0);
  await unlocked(page, 'master');
  await createChat(page, 'Timed room', 'room pw');
  await enterRoom(page);
  const chatId = await currentChatId(page);
  await countdownShows(page, '30:00', false, 'a new room, opened this very millisecond');
  await page.clock.setFixedTime(t0 + 1);
  await countdownShows(page, '29:59', false, 'one millisecond after the opening');

  const t1 = t0 + 5 * MINUTE;
  await page.clock.setFixedTime(t1);
  await countdownShows(page, '25:00', false, 'five minutes after the opening');
  await sendAndSync(page, 'kept');
  assert.equal(
    (await storedRoom(token, chatId, 'room pw')).lastActive,
    t1,
    "the send is the room's last activity",
  );
  const t2 = t1 + 20 * SECOND;
  await page.clock.setFixedTime(t2);
  await countdownShows(page, '29:40', false, '20 s after the first send');
  await sendAndSync(page, 'doomed');
  assert.deepEqual(
    await timer(page),
    { text: '30:00', className: 'expiry-timer' },
    'drawn again right after the send',
  );
  await page.clock.setFixedTime(t2 + 1);
  await countdownShows(page, '29:59', false, 'the tick after the send');

  const t3 = t2 + 2 * MINUTE;
  await page.clock.setFixedTime(t3);
  await countdownShows(page, '28:00', false, 'two minutes after the send');
  await openOptions(page, 'kept');
  await page.click('#message-options-modal .emoji-opt[data-emoji="👍"]');
  await countdownShows(page, '30:00', false, 'right after the reaction');
  await waitForSync(page);
  assert.equal(
    (await storedRoom(token, chatId, 'room pw')).lastActive,
    t3,
    "the reaction is the room's last activity",
  );

  const t4 = t3 + 3 * MINUTE;
  await page.clock.setFixedTime(t4);
  await countdownShows(page, '27:00', false, 'three minutes after the reaction');
  await openOptions(page, 'doomed');
  await page.click('#msg-opt-delete');
  await page.click('#confirm-delete-btn');
  await until(
    page,
    'the delete dialog to close',
    () => getComputedStyle(document.getElementById('delete-modal')).display === 'none',
  );
  await waitForSync(page);
  const stored = await storedRoom(token, chatId, 'room pw');
  assert.deepEqual(
    stored.messages.map((m) => m.text),
    ['kept'],
    'the deletion is stored',
  );
  assert.equal(stored.lastActive, t3, 'a deletion is no activity');
  // A tick after the deletion still counts from the reaction.
  await page.clock.setFixedTime(t4 + SECOND);
  await countdownShows(page, '26:59', false, 'a second after the deletion');
});

test('an expired room shows EXPIRED and still receives and sends; new activity counts from 29:59 again', async () => {
  const token = await freshToken();
  const t0 = Math.floor(Date.now() / SECOND) * SECOND;
  const chatId = randomUUID();
  const bob = message('from long ago', 'bob', t0 - 40 * MINUTE);
  assert.equal(
    (
      await world.writeKeychain(token, 'master', [
        { id: chatId, name: 'Quiet room', savedPass: 'room pw' },
      ])
    ).ok,
    true,
  );
  assert.equal(
    (
      await world.writeRoom(token, chatId, 'room pw', {
        messages: [bob],
        lastActive: t0 - 31 * MINUTE,
      })
    ).ok,
    true,
  );

  const page = await chatPageAt(token, t0);
  await unlocked(page, 'master');
  await chooseChat(page, 'Quiet room');
  await enterRoom(page);
  await countdownShows(page, 'EXPIRED', true, 'last activity 31 minutes ago');
  assert.deepEqual(await bubbleTexts(page), ['from long ago']);

  // Another member writes while it shows EXPIRED: the room takes it in.
  await waitFor(
    () =>
      page.watch.lines.filter((line) => /^Listen stream to Node \d open$/.test(line)).length === 3,
    { what: "the room's three listen streams to open", timeoutMs: WAIT_MS },
  );
  const carol = message('a late answer', 'carol', t0 - 20 * MINUTE);
  assert.equal(
    (
      await world.writeRoom(token, chatId, 'room pw', {
        messages: [bob, carol],
        lastActive: carol.id,
      })
    ).ok,
    true,
  );
  await until(page, "the other member's message to be shown", () =>
    [...document.querySelectorAll('.message-bubble')].some(
      (b) => b.children[1].textContent === 'a late answer',
    ),
  );
  await countdownShows(page, '10:00', false, "counting from the other member's activity");

  const t1 = t0 + 20 * MINUTE;
  await page.clock.setFixedTime(t1);
  await countdownShows(page, 'EXPIRED', true, '40 minutes after the last activity');
  await sendAndSync(page, 'still here');
  assert.deepEqual(
    await timer(page),
    { text: '30:00', className: 'expiry-timer' },
    'drawn again right after the send',
  );
  const stored = await storedRoom(token, chatId, 'room pw');
  assert.deepEqual(
    stored.messages.map((m) => m.text),
    ['from long ago', 'a late answer', 'still here'],
  );
  assert.equal(stored.lastActive, t1);
  await page.clock.setFixedTime(t1 + 1);
  await countdownShows(page, '29:59', false, 'the tick after sending in an expired room');
});

// ------------------------------------------------------------ inspector ----

async function openInspector(context) {
  const inspector = await watchedPage(context, 'inspector');
  await inspector.goto(`${world.server.origin}/inspector.html`);
  assert.equal(await inspector.title(), 'Vondrel Chat Inspector');
  return inspector;
}

// The inspector's entries, top first.
const entries = (inspector) =>
  inspector.$$eval('#output > .log-entry', (list) =>
    list.map((entry) => ({
      parts: [...entry.children].map((span) => `${span.tagName.toLowerCase()}.${span.className}`),
      time: entry.children[0]?.textContent,
      text: entry.children[1]?.textContent,
      colour: entry.children[1] && getComputedStyle(entry.children[1]).color,
    })),
  );

const entryCount = (inspector, n, what) =>
  until(inspector, what, (n) => document.querySelectorAll('#output > .log-entry').length === n, n);

// Posts the messages, in order, from `poster` on the debug channel.
function post(poster, messages) {
  return poster.evaluate(
    ({ name, messages }) => {
      window.debugChannel ??= new BroadcastChannel(name);
      for (const m of messages) window.debugChannel.postMessage(m);
    },
    { name: CHANNEL, messages },
  );
}

const JAN_31 = Date.UTC(2024, 0, 31, 9, 5, 7);

test('the inspector shows posted entries newest first and skips messages without a data list', async () => {
  const context = await newContext({ locale: 'en-GB', timezoneId: 'Asia/Tokyo' });
  const inspector = await openInspector(context);
  const poster = await watchedPage(context, 'poster');
  await poster.goto(`${world.server.origin}/poster.html`);

  await post(
    poster,
    ['A', 'B', 'C'].map((name) => ({ type: 'log', timestamp: JAN_31, data: [name] })),
  );
  await entryCount(inspector, 3, 'three entries');
  assert.deepEqual(
    (await entries(inspector)).map((e) => e.text),
    ['C', 'B', 'A'],
  );

  await post(poster, [
    { type: 'log', timestamp: JAN_31, data: 'a text' },
    { type: 'log', timestamp: JAN_31, data: { 0: 'list-like', length: 1 } },
    { type: 'log', timestamp: JAN_31, data: null },
    { type: 'log', timestamp: JAN_31 },
    null,
    'a bare text',
    42,
    { type: 'info', timestamp: JAN_31, data: ['D'] },
  ]);
  await until(
    inspector,
    'the entry after the skipped messages',
    () => document.querySelector('#output > .log-entry')?.children[1]?.textContent === 'D',
  );
  assert.deepEqual(
    (await entries(inspector)).map((e) => e.text),
    ['D', 'C', 'B', 'A'],
    'only the messages with a list',
  );
});

test('the inspector works as the web app a node serves under /app', async () => {
  const node = await NodeProcess.start({
    dataDir: world.trio.dir.join('app-node'),
    tokenKey: world.trio.keys.tokenKey,
    slot: 1,
    args: ['--serve-app', process.env.VONDREL_WWW],
  });
  try {
    const context = await newContext();
    const inspector = await watchedPage(context, 'inspector under /app');
    await inspector.goto(`${node.url}/app/inspector.html`);
    assert.equal(await inspector.title(), 'Vondrel Chat Inspector');
    // Its script is loaded from under /app when it lists an entry posted on
    // the channel (from another channel object of the same page).
    await inspector.evaluate(({ name, entry }) => new BroadcastChannel(name).postMessage(entry), {
      name: CHANNEL,
      entry: { type: 'log', timestamp: JAN_31, data: ['under /app'] },
    });
    await entryCount(inspector, 1, 'the entry in the inspector under /app');
    assert.deepEqual(
      (await entries(inspector)).map((e) => e.text),
      ['under /app'],
    );
  } finally {
    await node.kill();
  }
});

test('an inspector entry: the time in brackets, the values joined as text, the colour of its type', async () => {
  const context = await newContext({ locale: 'en-GB', timezoneId: 'Asia/Tokyo' });
  const inspector = await openInspector(context);
  const poster = await watchedPage(context, 'poster');
  await poster.goto(`${world.server.origin}/poster.html`);
  const markup = '<b>bold</b> & <img src="x" onerror="window.markupRan = true">';
  const plain = 'rgb(212, 212, 212)'; // the page's text colour
  const cases = [
    {
      what: 'text, number, record, null, list, boolean',
      type: 'log',
      timestamp: JAN_31,
      data: ['text', 42, { a: 1, b: [2, 'x'] }, null, [1, 'two'], true],
      time: '[18:05:07]',
      text: 'text 42 {"a":1,"b":[2,"x"]} null [1,"two"] true',
      colour: plain,
    },
    {
      what: 'a date text as timestamp',
      type: 'warn',
      timestamp: '2024-01-31T23:59:58.000Z',
      data: ['first', 'second'],
      time: '[08:59:58]',
      text: 'first second',
      colour: 'rgb(220, 220, 170)',
    },
    {
      what: 'markup',
      type: 'error',
      timestamp: JAN_31,
      data: [markup, '<i>'],
      time: '[18:05:07]',
      text: `${markup} <i>`,
      colour: 'rgb(244, 71, 71)',
    },
    {
      what: 'an empty list',
      type: 'info',
      timestamp: JAN_31,
      data: [],
      time: '[18:05:07]',
      text: '',
      colour: 'rgb(156, 220, 254)',
    },
    {
      what: 'a type without a colour',
      type: 'debug',
      timestamp: JAN_31,
      data: ['quiet'],
      time: '[18:05:07]',
      text: 'quiet',
      colour: plain,
    },
  ];
  await post(
    poster,
    cases.map(({ type, timestamp, data }) => ({ type, timestamp, data })),
  );
  await entryCount(inspector, cases.length, 'one entry per message');
  const shown = (await entries(inspector)).reverse();
  cases.forEach((c, k) => {
    assert.deepEqual(
      shown[k],
      {
        parts: ['span.log-time', `span.log-type-${c.type}`],
        time: c.time,
        text: c.text,
        colour: c.colour,
      },
      c.what,
    );
  });
  assert.equal(
    await inspector.$$eval('#output b, #output i, #output img', (found) => found.length),
    0,
    'no markup made elements',
  );
  assert.equal(await inspector.evaluate(() => window.markupRan), undefined, 'no logged script ran');
  assert.equal(
    await inspector.$eval('.log-time', (time) => getComputedStyle(time).color),
    'rgb(86, 156, 214)',
  );
});

test('the chat page posts its log lines for the inspector, and never a secret', async () => {
  const token = await freshToken();
  const master = `master-${randomUUID()}`;
  const roomPassword = `room-${randomUUID()}`;
  const sentText = `sent-${randomUUID()}`;
  const failedText = `unsaved-${randomUUID()}`;

  const context = await newContext();
  const inspector = await openInspector(context);
  // Everything posted, as it arrived.
  await inspector.evaluate((name) => {
    window.posted = [];
    new BroadcastChannel(name).addEventListener('message', (event) =>
      window.posted.push(event.data),
    );
  }, CHANNEL);

  // The failed save is expected to be reported, with the failed requests.
  const page = await watchedPage(context, 'chat page', [
    /^Save Failed/,
    /^Failed to load resource/,
  ]);
  await page.goto(`${world.server.origin}/#token=${token}`);
  await unlocked(page, master);
  await createChat(page, 'Audited room', roomPassword);
  await enterRoom(page);
  const chatId = await currentChatId(page);
  await sendAndSync(page, sentText);
  await until(
    inspector,
    'the listen streams to be reported open',
    () =>
      [...document.querySelectorAll('#output .log-entry')].filter((e) =>
        /^Listen stream to Node \d open$/.test(e.children[1].textContent),
      ).length === 3,
  );

  // The nodes still answer reads but every store request fails.
  const refuseStores = (route) =>
    route.request().method() === 'POST' ? route.abort('connectionrefused') : route.continue();
  for (const url of world.trio.urls) await page.route(`${url}/**`, refuseStores);
  await sendAndSync(page, failedText, 'Save Failed');
  await until(inspector, 'the failed save to be reported', () =>
    [...document.querySelectorAll('#output .log-entry')].some((e) =>
      e.children[1].textContent.startsWith('Save Failed'),
    ),
  );
  for (const url of world.trio.urls) await page.unroute(`${url}/**`);

  const shown = await entries(inspector);
  const find = (pattern) => shown.find((e) => pattern.test(e.text));
  for (const [pattern, type] of [
    [/^Vondrel Desktop Loaded$/, 'log'],
    [/^UI: Decrypting\.\.\.$/, 'info'],
    [/^Listen stream to Node 1 open$/, 'info'],
    [/^Save Failed /, 'error'],
    [/^Node Error /, 'warn'],
  ]) {
    assert.ok(
      find(pattern),
      `an entry matching ${pattern} in ${JSON.stringify(shown.map((e) => e.text))}`,
    );
    assert.equal(find(pattern).parts[1], `span.log-type-${type}`, `${pattern} is a ${type} entry`);
  }
  assert.ok(
    shown.indexOf(find(/^Save Failed /)) < shown.indexOf(find(/^Vondrel Desktop Loaded$/)),
    'newest first',
  );

  // The secrets, and the keys as bytes in hex and base64.
  const secrets = { token, master, roomPassword, sentText, failedText };
  for (const [name, password, salt] of [
    ['keychain key', master, KEYCHAIN_SALT],
    ['room key', roomPassword, chatId],
  ]) {
    const bytes = Buffer.from(nativeArgon2Hex(password, salt), 'hex');
    for (const [half, part] of [
      ['encryption', bytes.subarray(0, 32)],
      ['signing', bytes.subarray(32)],
    ]) {
      secrets[`${name} (${half}, hex)`] = part.toString('hex');
      secrets[`${name} (${half}, base64)`] = part.toString('base64');
    }
  }
  const posted = await inspector.evaluate(() => window.posted);
  assert.ok(posted.length >= shown.length, 'the collector saw every entry');
  const outputText = await inspector.textContent('#output');
  for (const [name, secret] of Object.entries(secrets)) {
    const leaks = posted.filter((m) => JSON.stringify(m).includes(secret));
    assert.deepEqual(leaks, [], `no posted message carries the ${name}`);
    assert.equal(outputText.includes(secret), false, `the inspector shows no ${name}`);
  }
});
