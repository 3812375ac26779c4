// Search in an open room, in Chromium against three real nodes: a room whose
// history is in sealed pages, with matches in its newest messages and in
// older pages. Ctrl+F opens the field; matches are counted and marked;
// Enter walks to older matches, reading older pages as it goes; Escape
// closes. Markup typed into the field is searched for as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ChatWorld, derivedKeys, send } from '../../testkit/browser/chat-page.mjs';
import { configModule } from '../../testkit/browser/client-config.mjs';
import { putRoom } from '../../testkit/paged-room.mjs';
import { roomRecord } from '../../testkit/room-generator.mjs';

const BOUNDS = { high: 60, low: 20, pageMessages: 50 };
const COUNT = 400;
const HEAD_MESSAGES = 40;
// Message index → its text. 5 is in the first page, 180 in a middle one,
// the last three in the head; "<b>" only in the head.
const TEXTS = {
  5: 'the oldest needle',
  180: 'a needle in the middle',
  [COUNT - 3]: 'see <b>bold</b> here',
  [COUNT - 2]: 'Needle near the end',
  [COUNT - 1]: 'needle and NEEDLE',
};
const WAIT_MS = 30000;

let world, page;
before(async () => {
  world = await ChatWorld.start();
  world.overrides['/js/config.js'] = configModule(world.trio.urls, { sealBounds: BOUNDS });
  const room = { id: randomUUID(), name: 'Haystack', savedPass: 'haystack password' };
  const keys = await derivedKeys(room.savedPass, room.id);
  const record = await roomRecord({
    count: COUNT,
    seed: 11,
    sigKey: keys.sigKey,
    spacingMs: [1000, 5000],
    textAt: (i) => TEXTS[i],
  });
  const stored = await putRoom({
    urls: world.trio.urls,
    token: await world.trio.token('writer'),
    chatId: room.id,
    keys,
    messages: record.messages,
    bounds: BOUNDS,
    headMessages: HEAD_MESSAGES,
  });
  assert.ok(stored.sizes.pages >= 5, 'the room has several sealed pages');
  ({ page } = await world.openMember('ann', [room]));
});
after(async () => {
  await world?.close();
});

// What the search shows: the count line, the text of every mark and of the
// current ones, and whether the current match's bubble is in view.
const searchState = () =>
  page.evaluate(() => {
    const view = document.getElementById('chat-messages-container').getBoundingClientRect();
    const current = document.querySelector('mark.search-match.current');
    const box = current?.closest('.message-bubble').getBoundingClientRect();
    return {
      open: !document.getElementById('search-bar').hidden,
      count: document.getElementById('search-count').textContent,
      marks: [...document.querySelectorAll('mark.search-match')].map((m) => m.textContent),
      current: current?.closest('.message-text').textContent ?? null,
      inView: box ? box.bottom > view.top && box.top < view.bottom : false,
      focusInField: document.activeElement?.id === 'search-input',
    };
  });

const countIs = (text) =>
  page.waitForFunction(
    (text) => document.getElementById('search-count').textContent === text,
    text,
    {
      timeout: WAIT_MS,
    },
  );

test('matches are counted and marked in the loaded messages, and Enter walks back through older pages to the first one', async () => {
  await page.keyboard.press('Control+f');
  await page.keyboard.type('needle');
  await countIs('1 of 2 so far');
  let state = await searchState();
  assert.equal(state.focusInField, true);
  assert.equal(state.current, 'needle and NEEDLE');
  assert.deepEqual(state.marks, ['Needle', 'needle', 'NEEDLE']);
  assert.equal(state.inView, true);

  await page.keyboard.press('Enter');
  await countIs('2 of 2 so far');
  assert.equal((await searchState()).current, 'Needle near the end');

  // Past the oldest loaded match: older pages are read until one matches.
  await page.keyboard.press('Enter');
  await countIs('3 of 3 so far');
  state = await searchState();
  assert.equal(state.current, 'a needle in the middle');
  assert.equal(state.inView, true);
  assert.equal(state.focusInField, true, 'the field keeps the focus while Enter walks');

  await page.keyboard.press('Enter');
  await countIs('4 of 4');
  state = await searchState();
  assert.equal(state.current, 'the oldest needle');
  assert.equal(state.inView, true);

  await page.keyboard.press('Enter');
  await countIs('No older matches');
  await page.keyboard.press('Shift+Enter');
  await countIs('3 of 4');
  assert.equal((await searchState()).current, 'a needle in the middle');

  // A message arriving while the search is open is counted as it comes.
  await page.keyboard.press('Escape');
  await send(page, 'one more needle');
  await page.waitForFunction(() => document.getElementById('message-input').value === '');
  await page.keyboard.press('Control+f');
  await countIs('1 of 5');
  assert.equal((await searchState()).current, 'one more needle');
});

test('markup typed into the field is searched for as text and marked as text', async () => {
  await page.fill('#search-input', '<b>');
  await countIs('1 of 1');
  const found = await page.evaluate(() => {
    const mark = document.querySelector('mark.search-match.current');
    const text = mark.closest('.message-text');
    return {
      mark: mark.textContent,
      text: text.textContent,
      elements: text.querySelectorAll('b').length,
    };
  });
  assert.deepEqual(found, { mark: '<b>', text: 'see <b>bold</b> here', elements: 0 });
});

test('Escape closes the search, takes the marks away and gives the focus back to the message field', async () => {
  await page.focus('#search-input');
  await page.keyboard.press('Escape');
  const state = await searchState();
  assert.equal(state.open, false);
  assert.deepEqual(state.marks, []);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'message-input');
  assert.deepEqual(page.watch.unexpected(), []);
});
