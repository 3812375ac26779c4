// The chat client inside the real program driven by the keyboard alone:
// WebDriver key actions typed into whatever has the focus, never a click
// nor a focus set from outside. From the token and unlock cards through
// creating chats, sending, reacting and deleting a message; Escape on each
// dialog; Ctrl+K and Alt+Up/Down between chats. The page reaches three real
// storage nodes through the host's HTTP bridge; what it stored is read back
// from the nodes with the test's own record store.
//
// The cases run in order and build on each other: one program, one set of
// nodes for the whole file.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { storeFor } from '../../testkit/room-generator.mjs';
import { derivedKeys } from '../../testkit/argon2-reference.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { trapPageErrors, pageErrors } from '../../testkit/desktop/page.mjs';
import { artifactsDir, hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';
import { Keys, startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { screenshotScreen } from '../../testkit/desktop/xwindows.mjs';

// Upper bound for anything that includes an Argon2 derivation in the page.
const STEP_TIMEOUT_MS = 30000;
// The page's origin in the program: the nodes answer its own requests (the listen streams).
const PROGRAM_ORIGIN = 'vondrel://localhost';
const USER = { account: 'kim', master: 'kim master password', handle: 'kim' };
const ROOMS = [
  { name: 'Night shift', password: 'night password' },
  { name: 'Day shift', password: 'day password' },
];

let tempDir;
let trio;
let display;
let driver;
let program;

before(async () => {
  tempDir = await mkdtemp(join(tmpdir(), 'vondrel-keyboard-'));
  trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN] });
  USER.token = await trio.token(USER.account);
  display = await startDisplay();
  driver = await startWebDriver(display.env);
  program = await driver.newSession(hubWebDriverBinary, [
    '--automation',
    ...(await argsForNodes(tempDir, trio.urls)),
  ]);
  await program.waitForPageLoad();
  await trapPageErrors(program);
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  await trio?.stop();
  if (tempDir) await rm(tempDir, { recursive: true, force: true });
});

const keys = (...strokes) => program.pressKeys(...strokes);
// Puts the focus on the element with id `id`, as Tab would reach it; for
// the cases that start from a given control (the keys-only path never does).
const focusOn = (id) => script('document.getElementById(arguments[0]).focus()', [id]);
const script = (body, args) => program.executeScript(body, args);

// What the page shows and where the focus is, read from the document.
function state() {
  return script(`
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const active = document.activeElement;
    const bubble = active?.closest?.('.message-bubble');
    return {
      focus: bubble ? 'bubble: ' + bubble.querySelector('.message-text').textContent
                    : active && active !== document.body ? active.id || active.className : null,
      dialogs: ['create-modal', 'join-modal', 'delete-modal', 'message-options-modal', 'chat-switcher']
        .filter(shown),
      title: document.getElementById('chat-title-display').textContent,
      chatShown: shown('chat-app'),
      field: document.getElementById('message-input').value,
      bubbles: [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) =>
        b.querySelector('.message-text').textContent +
        [...b.querySelectorAll('.reaction-pill')].map((p) => ' [' + p.textContent + ']').join('')),
      sync: document.getElementById('sync-status').textContent,
    };`);
}

// Waits until the page's state satisfies `accept`; the failure shows the last.
async function until(what, accept) {
  let last = null;
  try {
    return await waitFor(
      async () => {
        last = await state();
        return accept(last) ? last : null;
      },
      { what, timeoutMs: STEP_TIMEOUT_MS },
    );
  } catch (error) {
    error.message += `\nlast state: ${JSON.stringify(last)}`;
    throw error;
  }
}

async function withScreenshotOnFailure(name, body) {
  try {
    await body();
  } catch (error) {
    const path = join(artifactsDir(), `keyboard-${name}.png`);
    try {
      await screenshotScreen(display.env, path);
      error.message += `\n(screen at the failure: ${path})`;
    } catch {
      // no screenshot: the error as it is
    }
    throw error;
  }
}

async function assertNoPageErrors() {
  assert.deepEqual(await pageErrors(program), [], "errors in the program's page");
}

// The room `name` as the nodes hold it, read with the test's own store.
async function storedRoom(chatId, password) {
  const keys = await derivedKeys(password, chatId);
  return (await storeFor(trio.urls, USER.token).load(chatId, keys.encKey)).value;
}

const chatIds = new Map();

// Creates a chat from the "+" button, which has the focus, and enters it.
async function createChatByKeys(room, { handle = false } = {}) {
  await keys(Keys.ENTER);
  await until('the create dialog, its name field focused', (s) => s.focus === 'new-chat-subject');
  await keys(room.name, Keys.TAB, room.password, Keys.ENTER);
  if (handle) {
    await until('the identity card', (s) => s.focus === 'handle-input');
    await keys(USER.handle, Keys.ENTER);
  }
  await until(
    `"${room.name}" open with the focus in the message field`,
    (s) => s.title === room.name && s.chatShown && s.focus === 'message-input',
  );
  chatIds.set(
    room.name,
    await script("return document.getElementById('chat-id-display').textContent.slice(4)"),
  );
}

it('token, unlock, a new chat, a message, a reaction and a deletion: keys only', async () => {
  await withScreenshotOnFailure('whole-path', async () => {
    await until('the token card, its field focused', (s) => s.focus === 'manual-token-input');
    await keys(USER.token, Keys.ENTER);
    await until('the unlock card, its field focused', (s) => s.focus === 'master-password');
    await keys(USER.master, Keys.ENTER);
    await until('unlocked, the "+" button focused', (s) => s.focus === 'open-create-modal-btn');

    await createChatByKeys(ROOMS[0], { handle: true });
    await keys('first by keys', Keys.ENTER);
    await until(
      'the message sent and saved',
      (s) => s.bubbles.join() === 'first by keys' && s.sync === 'Synced',
    );
    await keys('second by keys', Keys.ENTER);
    await until('the second sent and saved', (s) => s.bubbles.length === 2 && s.sync === 'Synced');

    // Shift+Tab from the field: the newest bubble; Up: the one before.
    await keys([Keys.SHIFT, Keys.TAB]);
    await until('the newest bubble focused', (s) => s.focus === 'bubble: second by keys');
    await keys(Keys.ARROW_UP);
    await until('the older bubble focused', (s) => s.focus === 'bubble: first by keys');

    // Enter: the options bar on its first reaction; Enter reacts and the
    // bubble has the focus again.
    await keys(Keys.ENTER);
    await until(
      'the options bar',
      (s) => s.dialogs.join() === 'message-options-modal' && s.focus === 'emoji-opt',
    );
    await keys(Keys.ENTER);
    await until(
      'the reaction shown and saved, the bubble focused again',
      (s) =>
        s.dialogs.length === 0 &&
        s.bubbles[0] === 'first by keys [\u{1F44D} 1]' &&
        s.focus === 'bubble: first by keys' &&
        s.sync === 'Synced',
    );
    const chatId = chatIds.get(ROOMS[0].name);
    const reacted = await storedRoom(chatId, ROOMS[0].password);
    assert.deepEqual(reacted.messages[0].reactions, { '\u{1F44D}': [USER.handle] });

    // Deleting: Enter, Shift+Tab to the delete button (the bar's last),
    // Enter, Tab from Cancel to Delete, Enter.
    await keys(Keys.ENTER, [Keys.SHIFT, Keys.TAB]);
    await until('the delete button focused', (s) => s.focus === 'msg-opt-delete');
    await keys(Keys.ENTER);
    await until(
      'the delete dialog on Cancel',
      (s) => s.dialogs.join() === 'delete-modal' && s.focus === 'delete-modal-cancel-btn',
    );
    await keys(Keys.TAB, Keys.ENTER);
    await until(
      'the message deleted and saved, the focus in the message field',
      (s) =>
        s.dialogs.length === 0 &&
        s.bubbles.join() === 'second by keys' &&
        s.focus === 'message-input' &&
        s.sync === 'Synced',
    );
    const stored = await storedRoom(chatId, ROOMS[0].password);
    assert.deepEqual(
      stored.messages.map((m) => m.text),
      ['second by keys'],
    );
    await assertNoPageErrors();
  });
});

it('Escape closes each dialog and the focus goes back where it was', async () => {
  await withScreenshotOnFailure('escape', async () => {
    // From the message field: Shift+Tab to the bubble, Enter, Escape.
    await keys([Keys.SHIFT, Keys.TAB], Keys.ENTER);
    await until('the options bar', (s) => s.dialogs.join() === 'message-options-modal');
    await keys(Keys.ESCAPE);
    await until(
      'the options bar closed, its bubble focused',
      (s) => s.dialogs.length === 0 && s.focus === 'bubble: second by keys',
    );
    // Its delete dialog.
    await keys(Keys.ENTER, [Keys.SHIFT, Keys.TAB], Keys.ENTER);
    await until('the delete dialog', (s) => s.dialogs.join() === 'delete-modal');
    await keys(Keys.ESCAPE);
    await until(
      'the delete dialog closed, the bubble focused',
      (s) => s.dialogs.length === 0 && s.focus === 'bubble: second by keys',
    );
    // The switcher, from the bubble.
    await keys([Keys.CONTROL, 'k']);
    await until(
      'the switcher',
      (s) => s.dialogs.join() === 'chat-switcher' && s.focus === 'chat-switcher-input',
    );
    await keys(Keys.ESCAPE);
    await until(
      'the switcher closed',
      (s) => s.dialogs.length === 0 && s.focus === 'bubble: second by keys',
    );
    // The create and join dialogs: Escape closes each, the button that
    // opened it has the focus again.
    for (const [opener, dialog, field] of [
      ['open-create-modal-btn', 'create-modal', 'new-chat-subject'],
      ['sidebar-join-btn', 'join-modal', 'join-id-input'],
    ]) {
      await focusOn(opener);
      await keys(Keys.ENTER);
      await until(
        `${dialog} on its first field`,
        (s) => s.dialogs.join() === dialog && s.focus === field,
      );
      // Tab stays inside: four stops round to the first field again.
      await keys(Keys.TAB, Keys.TAB, Keys.TAB, Keys.TAB);
      await until(`${dialog}: Tab goes round inside it`, (s) => s.focus === field);
      await keys(Keys.ESCAPE);
      await until(
        `${dialog} closed, ${opener} focused`,
        (s) => s.dialogs.length === 0 && s.focus === opener,
      );
    }
    await assertNoPageErrors();
  });
});

it('Ctrl+K and Alt+Up/Down switch chats; in a room, typing lands in the message field', async () => {
  await withScreenshotOnFailure('switch', async () => {
    await focusOn('open-create-modal-btn');
    await createChatByKeys(ROOMS[1]);
    await keys('typed here');
    await until('the typed text in the field', (s) => s.field === 'typed here');
    await keys(Keys.ENTER);
    await until(
      'Enter sends it',
      (s) => s.field === '' && s.bubbles.join() === 'typed here' && s.sync === 'Synced',
    );

    // Ctrl+K: "night" filters the list to the first chat; Enter opens it.
    await keys([Keys.CONTROL, 'k']);
    await until('the switcher', (s) => s.focus === 'chat-switcher-input');
    await keys('night', Keys.ENTER);
    await until(
      'the first chat open, the focus in its field',
      (s) =>
        s.title === ROOMS[0].name &&
        s.dialogs.length === 0 &&
        s.focus === 'message-input' &&
        s.bubbles.join() === 'second by keys',
    );
    await keys('after the switch', Keys.ENTER);
    await until(
      'sent in the first chat',
      (s) => s.bubbles.join() === 'second by keys,after the switch' && s.sync === 'Synced',
    );

    // Alt+Down: the next chat of the sidebar; Alt+Up: back.
    await keys([Keys.ALT, Keys.ARROW_DOWN]);
    await until(
      'the second chat open',
      (s) => s.title === ROOMS[1].name && s.focus === 'message-input',
    );
    await keys([Keys.ALT, Keys.ARROW_UP]);
    await until(
      'the first chat again',
      (s) => s.title === ROOMS[0].name && s.focus === 'message-input' && s.bubbles.length === 2,
    );
    await assertNoPageErrors();
  });
});
