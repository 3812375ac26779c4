// The chat client's main paths inside the real program, driven like a user
// through WebDriver clicks and key presses: token, unlock, creating a chat,
// sending, the invite link, a second member in Chromium, reactions and
// deletions. The page reaches three real storage nodes through the host's
// HTTP bridge; what it stored is read back from the nodes and decrypted here
// with native Argon2 and Node's WebCrypto, independently of the page's code.
//
// The tests run in order and build on each other: one program (later a fresh
// one), one Chromium page and one set of nodes for the whole file.

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { nativeArgon2Hex } from '../../testkit/argon2-reference.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';
import { configModule } from '../../testkit/browser/client-config.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { trapPageErrors as trapErrorsIn } from '../../testkit/desktop/page.mjs';
import { artifactsDir, hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { Keys, WebDriverError, startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { screenshotScreen } from '../../testkit/desktop/xwindows.mjs';

const WWW = process.env.VONDREL_WWW;
const INVITE_BASE = 'https://chat.example';
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
// Each node keeps two of the packet's three parts: node k parts k and k+1 (mod 3).
const NODE_PARTS = [
  [0, 1],
  [1, 2],
  [2, 0],
];
// Upper bound for anything that includes an Argon2 derivation in a page.
const STEP_TIMEOUT_MS = 30000;

// The program's user and the second member, who uses Chromium. (WebKit's
// WebDriver types no characters beyond the Basic Multilingual Plane.)
const ALICE = { account: 'alice', master: 'alice mästerlösenord', handle: 'alice' };
const BOB = { account: 'bob', master: 'bob master', handle: 'bob' };
const ROOM_NAME = '<b>Ops</b> & "night" shift';
const ROOM_PASSWORD = 'room password';
const FIRST_MESSAGE = 'hello <i>all</i> & welcome';
const REPLY = 'reply from the browser';

let tempDir;
let configFile;
let server;
let trio;
let display;
let driver;
let program; // the WebDriver session on the program
let programArgs;
let browser;
let page; // the Chromium page
let pageWatch = null; // what it reports (testkit's PageWatch)

let chatId; // the room created in the program
let sentMessage; // the first message as the nodes stored it

before(async () => {
  assert.ok(WWW, 'VONDREL_WWW names the staged interface files');
  tempDir = await mkdtemp(join(tmpdir(), 'vondrel-chats-'));
  const overrides = {};
  server = await serveFolder(WWW, { overrides });
  trio = await NodeTrio.start({ allowOrigins: [server.origin] });
  const config = configModule(trio.urls, { inviteBase: INVITE_BASE });
  overrides['/js/config.js'] = config;
  configFile = join(tempDir, 'config.js');
  await writeFile(configFile, config);
  ALICE.token = await trio.token(ALICE.account);
  BOB.token = await trio.token(BOB.account);

  display = await startDisplay();
  driver = await startWebDriver(display.env);
  programArgs = [
    '--automation',
    `--test-asset=/js/config.js=${configFile}`,
    ...trio.urls.map((url) => `--test-allow-origin=${url}`),
  ];
  await startProgram();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await driver?.stop();
  await display?.stop();
  await trio?.stop();
  await server?.close();
  if (tempDir) await rm(tempDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// The program's page

async function startProgram() {
  program = await driver.newSession(hubWebDriverBinary, programArgs);
  await program.waitForPageLoad();
  await trapPageErrors();
}

const find = (selector) => program.findElement(selector);
const click = async (selector) => (await find(selector)).click();
const type = async (selector, text) => (await find(selector)).sendKeys(text);
const submit = (selector, text) => type(selector, text + Keys.ENTER);
const shown = async (selector) => (await find(selector)).isDisplayed();
const script = (body, args) => program.executeScript(body, args);

// The text contents (or, for `values`, the field values) of elements by id.
const texts = (...ids) =>
  script('return arguments[0].map((id) => document.getElementById(id).textContent)', [ids]);
const values = (...ids) =>
  script('return arguments[0].map((id) => document.getElementById(id).value)', [ids]);

function untilShown(selector, what, timeoutMs = STEP_TIMEOUT_MS) {
  return waitFor(() => shown(selector), { what, timeoutMs });
}

function untilHidden(selector, what, timeoutMs = STEP_TIMEOUT_MS) {
  return waitFor(async () => !(await shown(selector)), { what, timeoutMs });
}

// What the page shows, read from the document.
function pageState() {
  return script(`
    const text = (id) => document.getElementById(id).textContent;
    const heading = (element) => ({ text: element.textContent, elements: element.childElementCount });
    return {
      chats: [...document.querySelectorAll('#chat-list-container .chat-list-item')].map((item) =>
        ({ ...heading(item.querySelector('h3')), active: item.classList.contains('active') })),
      title: heading(document.getElementById('chat-title-display')),
      chatIdLine: text('chat-id-display'),
      bubbles: [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((bubble) => ({
        side: bubble.classList.contains('sent') ? 'sent' : 'received',
        handle: bubble.querySelector('.message-meta').textContent,
        text: bubble.children[1].textContent,
        pills: [...bubble.querySelectorAll('.reaction-pill')].map((pill) => pill.textContent),
        reactionContainer: bubble.querySelector('.reaction-container') !== null,
      })),
      sync: text('sync-status'),
      unlockMessage: text('unlock-message'),
    };`);
}

const trapPageErrors = () => trapErrorsIn(program);

async function assertNoPageErrors() {
  assert.deepEqual(
    await script('return window.__testPageErrors'),
    [],
    "errors in the program's page",
  );
}

// Records every text the sync line shows from now on.
function watchSyncLine() {
  return script(`
    const line = document.getElementById('sync-status');
    window.__testSyncObserver?.disconnect();
    const seen = window.__testSyncSeen = [];
    window.__testSyncObserver = new MutationObserver(() => seen.push(line.textContent));
    window.__testSyncObserver.observe(line, { childList: true, characterData: true, subtree: true });`);
}

// Waits until the sync line has gone through "Saving..." and ends at "Synced".
function untilSynced(what) {
  return waitFor(
    async () => {
      const seen = await script('return window.__testSyncSeen');
      return seen.includes('Saving...') && seen.at(-1) === 'Synced' ? seen : null;
    },
    {
      what: `the sync line to go from "Saving..." to "Synced" after ${what}`,
      timeoutMs: STEP_TIMEOUT_MS,
    },
  );
}

// The text of the alert the page shows, or null when there is none.
async function alertText() {
  try {
    return await program.command('GET', '/alert/text');
  } catch (error) {
    if (error instanceof WebDriverError && error.error === 'no such alert') return null;
    throw error;
  }
}

async function acceptAlert(expected) {
  const text = await waitFor(alertText, {
    what: `the alert "${expected}"`,
    timeoutMs: STEP_TIMEOUT_MS,
  });
  await program.command('POST', '/alert/accept', {});
  assert.equal(text, expected);
}

async function enterToken(token) {
  await untilShown('#login-modal', 'the token overlay');
  assert.equal(
    await shown('#unlock-container'),
    false,
    'the unlock card waits behind the token overlay',
  );
  await submit('#manual-token-input', token);
  await untilShown('#unlock-container', 'the unlock card after the token');
  assert.equal(await shown('#login-modal'), false);
}

async function unlock(master) {
  await submit('#master-password', master);
  await untilShown('#empty-state', 'the empty state after unlocking');
  assert.equal(await shown('#unlock-container'), false);
}

// Clicks the sender line of the first bubble matching `selector` (the
// centre of a bubble may be a link).
const clickBubble = (selector) => click(`${selector} .message-meta`);

// A screenshot of the display for the report of a failed test.
async function keepScreenshot(name) {
  try {
    const path = join(artifactsDir(), `chats-${name}.png`);
    await screenshotScreen(display.env, path);
    return path;
  } catch {
    return null;
  }
}

async function withScreenshotOnFailure(name, body) {
  try {
    await body();
  } catch (error) {
    const path = await keepScreenshot(name);
    if (path) {
      const note = `\n(screen at the failure: ${path})`;
      try {
        error.message += note;
      } catch {
        console.log(note); // an error whose message cannot be changed
      }
    }
    throw error;
  }
}

// ---------------------------------------------------------------------------
// The records on the nodes, read and decrypted independently of the page

const keyCache = new Map();

// The AES-GCM key (bytes 0–31) and HMAC key (bytes 32–63) of Argon2id(password, salt).
async function keysFor(password, salt) {
  const cacheKey = JSON.stringify([password, salt]);
  if (!keyCache.has(cacheKey)) {
    const hash = Buffer.from(nativeArgon2Hex(password, salt), 'hex');
    keyCache.set(cacheKey, {
      encKey: await webcrypto.subtle.importKey('raw', hash.subarray(0, 32), 'AES-GCM', false, [
        'decrypt',
      ]),
      sigKey: await webcrypto.subtle.importKey(
        'raw',
        hash.subarray(32, 64),
        { name: 'HMAC', hash: 'SHA-256' },
        false,
        ['verify'],
      ),
    });
  }
  return keyCache.get(cacheKey);
}

// The packet text of a record as the nodes hold it: each node its two parts,
// every part's two copies alike, joined in index order.
async function storedPacketText(recordId, token) {
  const answers = await Promise.all([1, 2, 3].map((k) => trio.held(k, recordId, token)));
  const copies = [new Set(), new Set(), new Set()];
  answers.forEach((answer, k) => {
    assert.deepEqual(
      answer.parts.map((part) => part.i),
      NODE_PARTS[k],
      `the parts node ${k + 1} holds`,
    );
    for (const { i, d } of answer.parts) copies[i].add(d);
  });
  copies.forEach((set, i) => assert.equal(set.size, 1, `the nodes hold one version of part ${i}`));
  return copies.map((set) => [...set][0]).join('');
}

// The decrypted value of a record ({timestamp, iv (hex), payload (base64
// ciphertext and tag)}).
async function storedRecord(recordId, { password, salt, token }) {
  const packet = JSON.parse(await storedPacketText(recordId, token));
  const { encKey } = await keysFor(password, salt);
  const plain = await webcrypto.subtle.decrypt(
    { name: 'AES-GCM', iv: Buffer.from(packet.iv, 'hex') },
    encKey,
    Buffer.from(packet.payload, 'base64'),
  );
  return JSON.parse(Buffer.from(plain).toString('utf8'));
}

// Waits until the stored record satisfies `accept`; the failure shows what
// the nodes held last.
async function untilStored(what, recordId, access, accept) {
  let last = '(nothing read)';
  try {
    return await waitFor(
      async () => {
        const value = await storedRecord(recordId, access);
        last = JSON.stringify(value);
        return accept(value) ? value : null;
      },
      { what, timeoutMs: STEP_TIMEOUT_MS },
    );
  } catch (error) {
    error.message += `\nlast stored value: ${last}`;
    throw error;
  }
}

const roomAccess = () => ({ password: ROOM_PASSWORD, salt: chatId, token: ALICE.token });
const keychainAccess = (user) => ({
  password: user.master,
  salt: KEYCHAIN_SALT,
  token: user.token,
});
const untilRoomStored = (what, accept) => untilStored(what, chatId, roomAccess(), accept);

// ---------------------------------------------------------------------------

it('the program starts at the token overlay; the first unlock opens an empty chat list', async () => {
  await withScreenshotOnFailure('unlock', async () => {
    await enterToken(ALICE.token);
    assert.deepEqual(await texts('connection-status'), ['Connected']);
    await unlock(ALICE.master);
    const state = await pageState();
    assert.deepEqual(state.chats, []);
    assert.equal(state.unlockMessage, 'Decrypting...', 'no message reports the unlock itself');
    assert.equal(await shown('#chat-app'), false);
    await assertNoPageErrors();
  });
});

it('a created chat shows its name as text; a sent message is drawn, synced and stored, signed', async () => {
  await withScreenshotOnFailure('create-and-send', async () => {
    await click('#open-create-modal-btn');
    await untilShown('#create-modal', 'the create dialog');
    await type('#new-chat-subject', ROOM_NAME);
    await submit('#new-chat-password', ROOM_PASSWORD);
    await untilShown('#handle-container', 'the identity overlay asking for a display name');
    assert.equal(await shown('#create-modal'), false);
    await submit('#handle-input', ALICE.handle);
    await untilShown('#chat-app', 'the chat app after the display name');

    let state = await pageState();
    assert.deepEqual(
      state.chats,
      [{ text: ROOM_NAME, elements: 0, active: true }],
      'the sidebar shows the name as text',
    );
    assert.deepEqual(
      state.title,
      { text: ROOM_NAME, elements: 0 },
      'the header shows the name as text',
    );
    const idMatch =
      /^ID: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$/.exec(
        state.chatIdLine,
      );
    assert.ok(idMatch, `the header's id line: ${state.chatIdLine}`);
    chatId = idMatch[1];
    assert.deepEqual(state.bubbles, []);

    const keychain = await untilStored(
      'the keychain with the new chat',
      'keychain',
      keychainAccess(ALICE),
      (list) => list.length === 1,
    );
    assert.deepEqual(keychain, [{ id: chatId, name: ROOM_NAME, savedPass: ROOM_PASSWORD }]);

    await watchSyncLine();
    await submit('#message-input', `  ${FIRST_MESSAGE}  `);
    await untilSynced('sending');
    state = await pageState();
    assert.deepEqual(state.bubbles, [
      {
        side: 'sent',
        handle: ALICE.handle,
        text: FIRST_MESSAGE,
        pills: [],
        reactionContainer: false,
      },
    ]);
    assert.deepEqual(await values('message-input'), ['']);

    const room = await untilRoomStored(
      'the room with the message',
      (value) => value.messages?.length === 1,
    );
    [sentMessage] = room.messages;
    assert.deepEqual(Object.keys(sentMessage), [
      'id',
      'nonce',
      'handle',
      'text',
      'timestamp',
      'reactions',
      'signature',
    ]);
    assert.equal(sentMessage.handle, ALICE.handle);
    assert.equal(sentMessage.text, FIRST_MESSAGE, 'stored trimmed');
    assert.deepEqual(sentMessage.reactions, {});
    assert.match(sentMessage.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(typeof room.lastActive, 'number');
    assert.equal(room.status, undefined);
    const { signature, ...signed } = sentMessage;
    const { sigKey } = await keysFor(ROOM_PASSWORD, chatId);
    assert.ok(
      await webcrypto.subtle.verify(
        'HMAC',
        sigKey,
        Buffer.from(signature, 'hex'),
        Buffer.from(JSON.stringify(signed)),
      ),
      "the signature is the room signing key's HMAC of the message",
    );
    await assertNoPageErrors();
  });
});

it('the copied invite link brings a Chromium page into the room; the program sees its reply on reopening', async () => {
  await withScreenshotOnFailure('shared-room', async () => {
    // The invite link goes to the system clipboard; pasting it back into the
    // join dialog shows what was copied.
    await click('#burger-btn');
    await click('#copy-invite-link');
    await waitFor(async () => (await texts('copy-invite-link'))[0] === '\u2713 Copied', {
      what: 'the menu item to confirm the copy',
    });
    await click('#sidebar-join-btn');
    await untilShown('#join-modal', 'the join dialog');
    await type('#join-id-input', Keys.CONTROL + 'v' + Keys.NULL);
    const inviteLink = await waitFor(async () => (await values('join-id-input'))[0], {
      what: 'the invite link to be pasted from the clipboard',
    });
    assert.equal(inviteLink, `${INVITE_BASE}/app?join=${chatId}`);
    // Joining the chat one already has is refused, and changes nothing.
    await submit('#join-pass-input', ROOM_PASSWORD);
    await acceptAlert('You already have this chat.');
    await untilHidden('#join-modal', 'the join dialog to close after the refusal');
    assert.deepEqual(await values('join-id-input', 'join-pass-input'), ['', '']);
    assert.equal((await pageState()).chats.length, 1);

    // The second member joins in Chromium by the link and replies.
    const context = await browser.newContext({ bypassCSP: true });
    page = await context.newPage();
    pageWatch = watchPage(page, 'the Chromium page');
    await page.goto(`${server.origin}/#token=${BOB.token}`);
    await page.fill('#master-password', BOB.master);
    await page.press('#master-password', 'Enter');
    await page.locator('#empty-state').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    await page.click('#sidebar-join-btn');
    await page.fill('#join-id-input', inviteLink);
    await page.fill('#join-pass-input', ROOM_PASSWORD);
    await page.press('#join-pass-input', 'Enter');
    await page.locator('#handle-container').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    await page.fill('#handle-input', BOB.handle);
    await page.press('#handle-input', 'Enter');
    const received = page.locator('.message-bubble.received');
    await received.waitFor({ timeout: STEP_TIMEOUT_MS });
    assert.equal(await received.locator('.message-meta').textContent(), ALICE.handle);
    assert.equal(await page.locator('#chat-title-display').textContent(), 'Joined Channel');
    assert.equal(await page.locator('#chat-id-display').textContent(), `ID: ${chatId}`);
    await page.fill('#message-input', REPLY);
    await page.press('#message-input', 'Enter');
    await untilRoomStored('the reply from Chromium', (value) => value.messages?.length === 2);
    await page.waitForFunction(
      () => document.getElementById('sync-status').textContent === 'Synced',
      null,
      { timeout: STEP_TIMEOUT_MS },
    );

    // The program opens another chat and comes back to the shared one.
    await click('#open-create-modal-btn');
    await type('#new-chat-subject', 'Second');
    await submit('#new-chat-password', 'second password');
    await waitFor(
      async () => (await pageState()).title.text === 'Second' && (await shown('#chat-app')),
      {
        what: 'the second chat to open (the display name is kept for the session)',
        timeoutMs: STEP_TIMEOUT_MS,
      },
    );
    assert.deepEqual((await pageState()).bubbles, []);
    await click('#chat-list-container .chat-list-item:nth-child(1)');
    const state = await waitFor(
      async () => {
        const now = await pageState();
        return now.title.text === ROOM_NAME &&
          now.bubbles.length === 2 &&
          (await shown('#chat-app'))
          ? now
          : null;
      },
      { what: 'the shared room to open again with the reply', timeoutMs: STEP_TIMEOUT_MS },
    );
    assert.deepEqual(
      state.bubbles.map(({ side, handle, text }) => ({ side, handle, text })),
      [
        { side: 'sent', handle: ALICE.handle, text: FIRST_MESSAGE },
        { side: 'received', handle: BOB.handle, text: REPLY },
      ],
    );
    assert.deepEqual(
      state.chats.map(({ text, active }) => ({ text, active })),
      [
        { text: ROOM_NAME, active: true },
        { text: 'Second', active: false },
      ],
    );
    assert.deepEqual(pageWatch.alerts, []);
    assert.deepEqual(pageWatch.errors, [], 'errors in the Chromium page');
    await assertNoPageErrors();
  });
});

it('a reaction toggled in the program is drawn and stored, and a second toggle takes it back', async () => {
  await withScreenshotOnFailure('reaction', async () => {
    const ownReactions = (value) =>
      value.messages?.find((m) => m.nonce === sentMessage.nonce)?.reactions;
    const cases = [
      { pills: ['\u{1F44D} 1'], container: true, stored: [ALICE.handle] },
      { pills: [], container: false, stored: [] }, // the emptied list stays in the record
    ];
    for (const expected of cases) {
      await watchSyncLine();
      await clickBubble('.message-bubble.sent');
      await untilShown('#message-options-modal', 'the options bar');
      assert.equal(await shown('#msg-opt-delete'), true, 'an own message offers deletion');
      await click('.emoji-opt[data-emoji="\u{1F44D}"]');
      await untilHidden('#message-options-modal', 'the options bar to close after the reaction');
      const own = (await pageState()).bubbles[0];
      assert.deepEqual([own.pills, own.reactionContainer], [expected.pills, expected.container]);
      const room = await untilRoomStored(
        `the reaction list ${JSON.stringify(expected.stored)}`,
        (value) =>
          JSON.stringify(ownReactions(value)?.['\u{1F44D}']) === JSON.stringify(expected.stored),
      );
      assert.deepEqual(ownReactions(room), { '\u{1F44D}': expected.stored });
      assert.equal(
        room.messages[0].signature,
        sentMessage.signature,
        'the signature stays as sent',
      );
      await untilSynced('the reaction');
    }
    await assertNoPageErrors();
  });
});

it('deleting an own message removes it from the view and the stored room; the reply stays', async () => {
  await withScreenshotOnFailure('delete-message', async () => {
    await watchSyncLine();
    await clickBubble('.message-bubble.sent');
    await untilShown('#msg-opt-delete', 'the delete button of the options bar');
    await click('#msg-opt-delete');
    await untilShown('#delete-modal', 'the delete dialog');
    assert.equal(await shown('#message-options-modal'), false);
    assert.deepEqual(await texts('modal-title', 'modal-text'), [
      'Delete Message?',
      'Cannot be undone.',
    ]);
    await click('#confirm-delete-btn');
    await untilHidden('#delete-modal', 'the delete dialog to close');
    assert.deepEqual(
      (await pageState()).bubbles.map(({ handle, text }) => [handle, text]),
      [[BOB.handle, REPLY]],
    );
    const room = await untilRoomStored(
      'the room without the deleted message',
      (value) => value.messages?.length === 1,
    );
    assert.deepEqual(
      room.messages.map(({ handle, text }) => [handle, text]),
      [[BOB.handle, REPLY]],
    );
    await untilSynced('the deletion');
    await assertNoPageErrors();
  });
});

it('deleting the chat stores the tombstone, drops it from the keychain and reloads to the token overlay', async () => {
  await withScreenshotOnFailure('delete-chat', async () => {
    await click('#burger-btn');
    await click('#delete-chat-btn');
    await untilShown('#delete-modal', 'the delete dialog in chat mode');
    assert.deepEqual(await texts('modal-title', 'modal-text'), [
      'Delete Entire Chat?',
      'This permanently removes it for EVERYONE.',
    ]);
    await assertNoPageErrors();
    await click('#confirm-delete-btn');
    await untilShown('#login-modal', 'the reloaded page to ask for the token');
    await trapPageErrors();
    assert.deepEqual(await values('manual-token-input'), ['']);

    const room = await storedRecord(chatId, roomAccess());
    assert.equal(room.status, 'DELETED');
    assert.deepEqual(room.messages, []);
    const keychain = await storedRecord('keychain', keychainAccess(ALICE));
    assert.deepEqual(
      keychain.map((entry) => entry.name),
      ['Second'],
    );

    // The other member, opening the chat anew, learns it is gone and loses it
    // too. (The page's address is the origin's root: leaving it first makes
    // the next start a new load, not a jump within the document.)
    await page.goto('about:blank');
    await page.goto(`${server.origin}/#token=${BOB.token}`);
    await page.fill('#master-password', BOB.master);
    await page.press('#master-password', 'Enter');
    await page.locator('#chat-list-container .chat-list-item').click({ timeout: STEP_TIMEOUT_MS });
    await waitFor(() => pageWatch.alerts.length > 0, {
      what: 'an alert in Chromium on opening the deleted chat',
      timeoutMs: STEP_TIMEOUT_MS,
    });
    assert.deepEqual(pageWatch.alerts, ['This chat has been deleted.']);
    await untilStored(
      "the second member's keychain without the chat",
      'keychain',
      keychainAccess(BOB),
      (list) => list.length === 0,
    );
  });
});

it('in a fresh program a wrong master password is refused, and the right one lists the remaining chat', async () => {
  await withScreenshotOnFailure('fresh-program', async () => {
    const previous = program;
    await previous.delete();
    assert.ok(await previous.program.waitForExit(20000), 'the first program ends with its session');
    await startProgram();
    await enterToken(ALICE.token);
    await submit('#master-password', 'not the master password');
    await waitFor(async () => (await pageState()).unlockMessage === 'Incorrect Password.', {
      what: '"Incorrect Password." on the unlock card',
      timeoutMs: STEP_TIMEOUT_MS,
    });
    assert.equal(await shown('#unlock-container'), true, 'the unlock card stays');
    assert.equal(await shown('#empty-state'), false);
    assert.deepEqual((await pageState()).chats, []);

    // The field keeps the wrong text; the user selects it all and types over it.
    await type('#master-password', Keys.CONTROL + 'a' + Keys.NULL);
    await unlock(ALICE.master);
    const state = await pageState();
    assert.deepEqual(
      state.chats.map(({ text, active }) => ({ text, active })),
      [{ text: 'Second', active: false }],
    );
    const errors = await script('return window.__testPageErrors');
    const expected = (text) =>
      text.includes('Decrypt Failed') || text.includes('Incorrect Password.');
    assert.deepEqual(
      errors.filter((text) => !expected(text)),
      [],
      'no errors beyond the refused password',
    );
  });
});
