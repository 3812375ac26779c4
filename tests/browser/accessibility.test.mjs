// The page for keyboard and screen-reader users, in Debian's Chromium against
// three real storage nodes: axe-core finds no WCAG 2.1 A/AA violation on any
// screen in either theme (the token and unlock cards, the empty state, a
// room, every dialog, the options bar, the chat switcher), and the keys do
// what they promise: the message field has the focus in a room, Escape
// closes what is open and gives the focus back, Tab stays inside a dialog,
// Up/Down/Enter work on the message list, Ctrl+K and Alt+Up/Down switch
// chats, and only other members' new messages are read out.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import {
  ChatWorld,
  unlocked,
  openChat,
  send,
  waitForSync,
} from '../../testkit/browser/chat-page.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const WAIT_MS = 30000;

let world, seeder;
const pages = [];

before(async () => {
  world = await ChatWorld.start();
  seeder = await world.trio.token('seeder');
});
after(async () => {
  await world?.close();
});
afterEach(async () => {
  const problems = pages.flatMap((page) => page.watch.unexpected());
  for (const page of pages.splice(0)) await page.context().close();
  assert.deepEqual(problems, [], 'no console errors, page errors or unexpected alerts');
});

async function until(page, what, predicate, arg) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 50 });
  } catch (error) {
    throw new Error(
      `${what}: did not happen within ${WAIT_MS} ms (${error.message.split('\n')[0]})`,
    );
  }
}

const shown = (page, id) =>
  page.evaluate((id) => getComputedStyle(document.getElementById(id)).display !== 'none', id);

// What holds the focus: its id, else its class and text.
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    return element.id || `${element.className}: ${element.textContent.trim().slice(0, 40)}`;
  });

// A room stored on the nodes, `messages` as [handle, text]: its keychain entry.
async function newRoom(name, messages = []) {
  const entry = { id: randomUUID(), name, savedPass: `${name} password` };
  const base = Date.now() - 60000;
  const saved = await world.writeRoom(seeder, entry.id, entry.savedPass, {
    messages: messages.map(([handle, text], k) => storedMessage(text, handle, base + k)),
    lastActive: Date.now(),
  });
  assert.equal(saved.ok, true, `room "${name}" stored`);
  return entry;
}

// An unlocked page whose keychain holds `rooms`, its display name `handle`
// set, no room open.
async function unlockedPage(handle, rooms) {
  const token = await world.trio.token(`${handle}-${randomUUID()}`);
  const master = `${handle} master password`;
  await world.writeKeychain(token, master, rooms);
  const page = await world.openPage(token);
  pages.push(page);
  await page.evaluate((name) => sessionStorage.setItem('vondrel_handle', name), handle);
  await unlocked(page, master);
  return page;
}

// The axe violations of WCAG 2.1 A/AA on the page as it is, in both themes,
// as "theme rule: element" lines. Waits for running animations (a dialog
// popping in) to end first.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object')))
    await page.addScriptTag({ path: AXE_SCRIPT });
  await until(page, 'animations to finish', () =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity),
  );
  const found = [];
  for (const dark of [false, true]) {
    const results = await page.evaluate(
      async ({ dark, tags }) => {
        document.body.classList.toggle('dark-mode', dark);
        const outcome = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
        return outcome.violations.flatMap((v) =>
          v.nodes.map((node) => `${v.id}: ${node.target.join(' ')} (${node.failureSummary})`),
        );
      },
      { dark, tags: WCAG_TAGS },
    );
    found.push(...results.map((line) => `${dark ? 'dark' : 'light'} ${line}`));
  }
  await page.evaluate(() => document.body.classList.remove('dark-mode'));
  return found;
}

async function assertClean(page, screen) {
  assert.deepEqual(await violations(page), [], `axe on ${screen}`);
}

test('axe: no WCAG 2.1 A/AA violations on any screen, light and dark', async () => {
  // The token card: a page started without a token.
  const context = await world.browser.newContext({ bypassCSP: true });
  const bare = await context.newPage();
  bare.watch = watchPage(bare);
  pages.push(bare);
  await bare.goto(world.server.origin + '/');
  await until(
    bare,
    'the token card',
    () => getComputedStyle(document.getElementById('login-modal')).display === 'flex',
  );
  await assertClean(bare, 'the token card');
  await bare.fill('#manual-token-input', await world.trio.token('bare'));
  await bare.press('#manual-token-input', 'Enter');
  await until(
    bare,
    'the unlock card',
    () => getComputedStyle(document.getElementById('unlock-container')).display === 'flex',
  );
  await assertClean(bare, 'the unlock card');

  const room = await newRoom('Harbour', [
    ['seeder', 'from the seeder, with a link https://example.org/x'],
    ['ann', 'from ann'],
  ]);
  const other = await newRoom('Lighthouse');
  const page = await unlockedPage('ann', [room, other]);
  await assertClean(page, 'the empty state');

  for (const [opener, dialog] of [
    ['#open-create-modal-btn', 'create-modal'],
    ['#sidebar-join-btn', 'join-modal'],
  ]) {
    await page.click(opener);
    assert.equal(await shown(page, dialog), true);
    await assertClean(page, dialog);
    await page.keyboard.press('Escape');
    assert.equal(await shown(page, dialog), false);
  }

  await page.keyboard.press('Control+k');
  assert.equal(await shown(page, 'chat-switcher'), true);
  await assertClean(page, 'the chat switcher');
  await page.keyboard.press('Escape');

  await openChat(page, room);
  await until(page, 'the bubbles', () => document.querySelectorAll('.message-bubble').length === 2);
  await assertClean(page, 'a room with messages');

  await page.click('#burger-btn');
  await assertClean(page, 'the chat menu');
  await page.keyboard.press('Escape');

  await page.click('.message-bubble.sent .message-meta');
  assert.equal(await shown(page, 'message-options-modal'), true);
  await assertClean(page, 'the options bar');
  await page.click('#msg-opt-delete');
  assert.equal(await shown(page, 'delete-modal'), true);
  await assertClean(page, 'the delete dialog');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'delete-modal'), false);
});

test('keys: the message field, Escape and focus return, Tab kept in dialogs, the switcher, Alt+Up/Down', async () => {
  const rooms = [
    await newRoom('Alpha', [['seeder', 'a1']]),
    await newRoom('Beta'),
    await newRoom('Gamma'),
  ];
  const page = await unlockedPage('ann', rooms);
  assert.equal(
    await focused(page),
    'open-create-modal-btn',
    'unlocked: the focus on the "+" button',
  );

  // Each dialog: its first field takes the focus, Tab and Shift+Tab go
  // round inside it, Escape closes it and the opener has the focus again.
  for (const { opener, dialog, first, count } of [
    {
      opener: 'open-create-modal-btn',
      dialog: 'create-modal',
      first: 'new-chat-subject',
      count: 4,
    },
    { opener: 'sidebar-join-btn', dialog: 'join-modal', first: 'join-id-input', count: 4 },
  ]) {
    await page.focus(`#${opener}`);
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), first, `${dialog}: its first field`);
    for (let i = 0; i < count; i++) await page.keyboard.press('Tab');
    assert.equal(await focused(page), first, `${dialog}: Tab goes round`);
    await page.keyboard.press('Shift+Tab');
    assert.equal(
      await page.evaluate(
        (id) => document.getElementById(id).contains(document.activeElement),
        dialog,
      ),
      true,
      `${dialog}: Shift+Tab stays inside`,
    );
    await page.keyboard.press('Escape');
    assert.equal(await shown(page, dialog), false, `${dialog}: Escape closes it`);
    assert.equal(await focused(page), opener, `${dialog}: the focus back on its opener`);
  }

  // Ctrl+K: typing filters, Up/Down choose, Enter opens; the message field
  // has the focus in the room.
  await page.keyboard.press('Control+k');
  assert.equal(await focused(page), 'chat-switcher-input');
  const options = () =>
    page.$$eval('#chat-switcher-list [role="option"]', (all) => all.map((o) => o.textContent));
  assert.deepEqual(await options(), ['Alpha', 'Beta', 'Gamma']);
  await page.keyboard.type('MM');
  assert.deepEqual(await options(), ['Gamma'], 'filtered by name, any case');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  assert.equal(
    await page.getAttribute('#chat-switcher-input', 'aria-activedescendant'),
    'chat-switcher-option-1',
  );
  await page.keyboard.press('Enter');
  assert.equal(await shown(page, 'chat-switcher'), false);
  await until(
    page,
    'Beta open',
    () =>
      document.getElementById('chat-title-display').textContent === 'Beta' &&
      getComputedStyle(document.getElementById('chat-app')).display !== 'none',
  );
  assert.equal(await focused(page), 'message-input', 'the message field has the focus in the room');

  // Alt+Up/Down: the sidebar's previous and next chats, from the field.
  await page.keyboard.press('Alt+ArrowDown');
  await until(
    page,
    'Gamma open',
    () =>
      document.getElementById('chat-title-display').textContent === 'Gamma' &&
      document.activeElement?.id === 'message-input',
  );
  await page.keyboard.press('Alt+ArrowUp');
  await page.keyboard.press('Alt+ArrowUp');
  await until(
    page,
    'Alpha open',
    () =>
      document.getElementById('chat-title-display').textContent === 'Alpha' &&
      document.querySelectorAll('.message-bubble').length === 1 &&
      document.activeElement?.id === 'message-input',
  );

  // The chat menu: Enter opens it on its first item, Down moves, Escape
  // closes it and the menu button has the focus.
  await page.focus('#burger-btn');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), 'copy-invite-link');
  assert.equal(await page.getAttribute('#burger-btn', 'aria-expanded'), 'true');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(page), 'delete-chat-btn');
  await page.keyboard.press('Escape');
  assert.equal(
    await page.evaluate(() => document.getElementById('menu-dropdown').classList.contains('show')),
    false,
  );
  assert.equal(await focused(page), 'burger-btn');
  // Enter on "Delete Chat" opens the delete dialog; Escape brings the focus
  // back to the menu button.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await shown(page, 'delete-modal'), true);
  assert.equal(await focused(page), 'delete-modal-cancel-btn');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'delete-modal'), false);
  assert.equal(await focused(page), 'burger-btn');
});

test('message list: Up/Down between bubbles, Enter opens the options, reactions and deleting by keys; arrivals read out', async () => {
  const room = await newRoom('Quay', [
    ['seeder', 'first'],
    ['ann', 'second'],
    ['seeder', 'third'],
  ]);
  const page = await unlockedPage('ann', [room]);
  await openChat(page, room);
  await until(
    page,
    'three bubbles',
    () => document.querySelectorAll('.message-bubble').length === 3,
  );

  // Semantics: a log holding a list; a bubble reads sender, text, time; the
  // countdown is in no live region.
  const semantics = await page.evaluate(() => {
    const bubble = document.querySelector('.message-bubble');
    return {
      log: document.getElementById('messages-wrapper').closest('[role="log"]') !== null,
      role: bubble.getAttribute('role'),
      reading: bubble.innerText.split('\n').filter(Boolean),
      tabStops: [...document.querySelectorAll('.message-bubble')].map((b) => b.tabIndex),
      countdownLive:
        document
          .getElementById('expiry-timer')
          .closest(
            '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"], [role="timer"], [role="marquee"]',
          ) !== null,
    };
  });
  assert.equal(semantics.log, true);
  assert.equal(semantics.role, 'listitem');
  assert.deepEqual(semantics.reading.slice(0, 2), ['seeder', 'first']);
  assert.match(semantics.reading[2], /\d\d.\d\d/, 'the time comes third');
  assert.deepEqual(semantics.tabStops, [-1, -1, 0], "the newest bubble is the list's one Tab stop");
  assert.equal(semantics.countdownLive, false, 'the countdown is not live');

  const bubbleText = () =>
    page.evaluate(
      () =>
        document.activeElement?.closest('.message-bubble')?.querySelector('.message-text')
          ?.textContent ?? null,
    );
  // Shift+Tab from the message field reaches the list's bubble.
  await page.focus('#message-input');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await bubbleText(), 'third');
  await page.keyboard.press('ArrowUp');
  assert.equal(await bubbleText(), 'second');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await bubbleText(), 'first', 'Up stops at the oldest');
  await page.keyboard.press('ArrowDown');
  assert.equal(await bubbleText(), 'second');

  // Enter: the options bar, on its first reaction; Escape: back to the bubble.
  await page.keyboard.press('Enter');
  assert.equal(await shown(page, 'message-options-modal'), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.emoji), '👍');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'message-options-modal'), false);
  assert.equal(await bubbleText(), 'second', 'Escape gives the focus back to the bubble');

  // A reaction by Enter: the bubble (drawn anew) has the focus again.
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await until(page, 'the reaction', () =>
    [...document.querySelectorAll('.reaction-pill')].some((pill) => pill.textContent === '👍 1'),
  );
  assert.equal(await shown(page, 'message-options-modal'), false);
  assert.equal(await bubbleText(), 'second');
  await waitForSync(page);

  // Deleting by keys: Enter, Shift+Tab to the delete button, Enter, Tab to
  // the dialog's Delete, Enter.
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'msg-opt-delete');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), 'delete-modal-cancel-btn');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await until(
    page,
    'the deletion',
    () =>
      [...document.querySelectorAll('.message-text')].map((t) => t.textContent).join() ===
      'first,third',
  );
  // The dialog closes once the deletion is saved; its bubble gone, the
  // focus goes to the message field.
  await until(
    page,
    'the delete dialog to close',
    () => getComputedStyle(document.getElementById('delete-modal')).display === 'none',
  );
  assert.equal(await focused(page), 'message-input');
  await waitForSync(page);

  // Arrivals: another member's message is read out as "sender: text", the
  // user's own is not.
  const announced = () =>
    page.$$eval('#message-announcer > *', (lines) => lines.map((l) => l.textContent));
  assert.deepEqual(await announced(), [], 'nothing read out on opening');
  await send(page, 'mine');
  await waitForSync(page);
  const stored = (await world.readRoom(seeder, room.id, room.savedPass)).value;
  stored.messages.push(storedMessage('news from the seeder', 'seeder'));
  assert.equal((await world.writeRoom(seeder, room.id, room.savedPass, stored)).ok, true);
  await until(page, 'the arrival drawn', () =>
    [...document.querySelectorAll('.message-text')].some(
      (t) => t.textContent === 'news from the seeder',
    ),
  );
  assert.deepEqual(await announced(), ['seeder: news from the seeder']);
  assert.equal(
    await page.evaluate(() => {
      const region = document.getElementById('message-announcer');
      return (
        region.getAttribute('aria-live') === 'polite' &&
        region.closest('[aria-hidden="true"]') === null
      );
    }),
    true,
  );
});
