// The chat client driven as a user drives it, in Debian's Chromium against
// three real storage nodes: unlocking, creating and joining chats, members in
// one room, reactions, deleting messages and whole chats, the menu, markup
// that must stay text, links in messages, and two pages sending at once.
//
// Every person is an account with its own token in its own browser context
// (its own browsing session). Records are read and written directly through
// a probe page that imports the client's own modules.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';
import { configModule } from '../../testkit/browser/client-config.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';

const WWW = process.env.VONDREL_WWW;
const INVITE_BASE = 'https://invite.example';
const WAIT_MS = 20000;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const TEXTS = {
  decrypting: 'Decrypting...',
  incorrect: 'Incorrect Password.',
  alreadyListed: 'You already have this chat.',
  cannotDecrypt: 'Cannot decrypt this chat. Password may be wrong or data corrupted.',
  deleted: 'This chat has been deleted.',
  joinedName: 'Joined Channel',
};
// What the system itself writes to the console when a password is wrong.
const WRONG_PASSWORD_ERRORS = [/^UI: Incorrect Password\.$/, /^Decrypt Failed/];
const DECRYPT_FAILED_ERRORS = [/^Decrypt Failed/];

let server, trio, browser, probe;
const overrides = {};

before(async () => {
  server = await serveFolder(WWW, { overrides });
  trio = await NodeTrio.start({ allowOrigins: [server.origin] });
  overrides['/js/config.js'] = configModule(trio.urls, { inviteBase: INVITE_BASE });
  browser = await launchChromium();
  probe = await Probe.open();
});

after(async () => {
  await browser?.close();
  await trio?.stop();
  await server?.close();
});

// ---------------------------------------------------------------- pages ----

// The pages the running test watches (testkit's PageWatch), and the browser
// contexts it opened; both closed after it.
const watched = new Map();
let contexts = [];

function watch(page, label) {
  watched.set(page, watchPage(page, label));
  return page;
}

afterEach(async () => {
  const problems = [...watched.values()].flatMap((watch) => watch.unexpected());
  watched.clear();
  for (const context of contexts) await context.close();
  contexts = [];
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

const display = (page, id) =>
  page.evaluate((id) => getComputedStyle(document.getElementById(id)).display, id);

let accounts = 0;

// One person: an account, its token, a master password, and a browsing
// session of its own (`newContext()` starts another one for the same account).
class User {
  static async create(label, { clipboard = false } = {}) {
    const user = new User(label, `${label}-${++accounts}`);
    user.token = await trio.token(user.account);
    user.context = await user.newContext({ clipboard });
    return user;
  }

  constructor(label, account) {
    this.label = label;
    this.account = account;
    this.master = `${label}'s master password`;
  }

  async newContext({ clipboard = false } = {}) {
    // The page's own policy admits only the build's node origins.
    const context = await browser.newContext({ bypassCSP: true });
    contexts.push(context);
    if (clipboard)
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], {
        origin: server.origin,
      });
    return context;
  }

  // A page of this person's session opened with the token in the start URL
  // (`query` goes before the fragment).
  async open({ query = '', context = this.context } = {}) {
    const page = watch(await context.newPage(), this.label);
    await page.goto(`${server.origin}/${query}#token=${this.token}`);
    await until(
      page,
      `${this.label}'s page to take the token`,
      () => document.getElementById('connection-status').textContent === 'Connected',
    );
    return page;
  }

  // A page unlocked with this person's master password.
  async openUnlocked(options) {
    const page = await this.open(options);
    assert.equal(await unlock(page, this.master), 'unlocked', `${this.label} unlocks`);
    return page;
  }
}

// Pastes the token into the token overlay (a page started without one).
async function enterToken(page, token) {
  await until(
    page,
    'the token overlay',
    () => getComputedStyle(document.getElementById('login-modal')).display === 'flex',
  );
  await page.fill('#manual-token-input', token);
  await page.press('#manual-token-input', 'Enter');
  await until(
    page,
    'the unlock card',
    () => getComputedStyle(document.getElementById('unlock-container')).display === 'flex',
  );
}

// Unlocks with `password`; resolves to 'unlocked' or 'incorrect'.
async function unlock(page, password) {
  await page.fill('#master-password', password);
  await page.press('#master-password', 'Enter');
  await until(
    page,
    'the unlock to finish',
    () =>
      getComputedStyle(document.getElementById('empty-state')).display === 'flex' ||
      document.getElementById('unlock-message').textContent === 'Incorrect Password.',
  );
  return (await display(page, 'empty-state')) === 'flex' ? 'unlocked' : 'incorrect';
}

// The chat whose opening just started: waits until its room has loaded (the
// chat app or the identity overlay shows, the header names the active item)
// and returns its id.
async function openedChatId(page, what) {
  await until(page, what, () => {
    const active = document.querySelector('#chat-list-container .chat-list-item.active small');
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const prefix = active?.textContent.slice(0, 'ID: '.length + 8);
    return (
      Boolean(prefix) &&
      (shown('chat-app') || shown('handle-container')) &&
      document.getElementById('chat-id-display').textContent.startsWith(prefix)
    );
  });
  return (await page.textContent('#chat-id-display')).slice('ID: '.length);
}

async function createChat(page, name, password) {
  await page.click('#open-create-modal-btn');
  await page.fill('#new-chat-subject', name);
  await page.fill('#new-chat-password', password);
  await page.press('#new-chat-password', 'Enter');
  await until(
    page,
    `the create dialog to close for "${name}"`,
    () => getComputedStyle(document.getElementById('create-modal')).display === 'none',
  );
  return openedChatId(page, `the new chat "${name}" to open`);
}

// Joins with the text typed into the id field (an id or an invite link).
async function submitJoin(page, idText, password) {
  if ((await display(page, 'join-modal')) !== 'flex') await page.click('#sidebar-join-btn');
  await page.fill('#join-id-input', idText);
  await page.fill('#join-pass-input', password);
  await page.press('#join-pass-input', 'Enter');
}

async function joinChat(page, idText, password) {
  await submitJoin(page, idText, password);
  return openedChatId(page, `the joined chat ${idText} to open`);
}

// Answers the identity overlay, which asks once per browsing session.
async function enterName(page, name) {
  await until(
    page,
    'the identity overlay',
    () => getComputedStyle(document.getElementById('handle-container')).display === 'flex',
  );
  await page.fill('#handle-input', name);
  await page.press('#handle-input', 'Enter');
  await waitRoomShown(page);
}

async function waitRoomShown(page, chatId) {
  await until(
    page,
    `the room ${chatId ?? ''} to show`,
    (chatId) =>
      getComputedStyle(document.getElementById('chat-app')).display === 'flex' &&
      (chatId === undefined ||
        document.getElementById('chat-id-display').textContent === 'ID: ' + chatId),
    chatId,
  );
}

const sidebarItem = (page, chatId) =>
  page.locator('#chat-list-container .chat-list-item', { hasText: `ID: ${chatId.slice(0, 8)}...` });

// Opens a chat from the sidebar (the display name is known by then).
async function openChat(page, chatId) {
  await sidebarItem(page, chatId).click();
  await waitRoomShown(page, chatId);
}

// Leaves the room for `elsewhere` and comes back: the room is read again.
async function reopen(page, chatId, elsewhere) {
  await openChat(page, elsewhere);
  await openChat(page, chatId);
}

// Types a message and presses Enter; resolves once the input was taken.
async function send(page, text) {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
  await until(
    page,
    `"${text}" to be sent`,
    () => document.getElementById('message-input').value === '',
  );
}

async function waitSynced(page) {
  await until(
    page,
    'the sync line to read "Synced"',
    () => document.getElementById('sync-status').textContent === 'Synced',
  );
}

// The drawn bubbles: side, sender, text, reaction pills.
function bubbles(page) {
  return page.$$eval('#messages-wrapper .message-bubble', (list) =>
    list.map((bubble) => ({
      side: ['sent', 'received'].filter((side) => bubble.classList.contains(side)).join(' '),
      handle: bubble.querySelector('.message-meta').textContent,
      text: bubble.children[1].textContent,
      pills: [...bubble.querySelectorAll('.reaction-pill')].map((pill) => pill.textContent),
      reactionContainer: bubble.querySelector('.reaction-container') !== null,
    })),
  );
}

// Starts recording the texts the sync line shows from now on.
function recordSyncLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('sync-status');
    const texts = [];
    new MutationObserver(() => {
      if (texts.at(-1) !== line.textContent) texts.push(line.textContent);
    }).observe(line, { childList: true, characterData: true, subtree: true });
    window.__syncTexts = texts;
  });
}

const syncLineTexts = (page) => page.evaluate(() => window.__syncTexts);

const bubbleTexts = async (page) => (await bubbles(page)).map((b) => b.text);

// The bubble drawn for the message `text` (the first one when several are).
async function bubble(page, text) {
  const index = (await bubbleTexts(page)).indexOf(text);
  assert.notEqual(index, -1, `a bubble for "${text}"`);
  return page.locator('#messages-wrapper .message-bubble').nth(index);
}

// Opens the options bar for a message; returns whether it offers deletion.
async function openOptions(page, text) {
  await (await bubble(page, text)).locator('.message-meta').click();
  await until(
    page,
    'the options bar',
    () => getComputedStyle(document.getElementById('message-options-modal')).display === 'flex',
  );
  return (await display(page, 'msg-opt-delete')) !== 'none';
}

async function react(page, text, emoji) {
  await openOptions(page, text);
  await page.click(`#message-options-modal .emoji-opt[data-emoji="${emoji}"]`);
  assert.equal(
    await display(page, 'message-options-modal'),
    'none',
    'the options bar closes after a reaction',
  );
  await waitSynced(page);
}

async function deleteMessage(page, text) {
  assert.equal(
    await openOptions(page, text),
    true,
    `deletion offered for the own message "${text}"`,
  );
  await page.click('#msg-opt-delete');
  assert.equal(await display(page, 'message-options-modal'), 'none');
  assert.equal(await display(page, 'delete-modal'), 'flex');
  assert.equal(await page.textContent('#modal-title'), 'Delete Message?');
  assert.equal(await page.textContent('#modal-text'), 'Cannot be undone.');
  await page.click('#confirm-delete-btn');
  await until(
    page,
    'the delete dialog to close',
    () => getComputedStyle(document.getElementById('delete-modal')).display === 'none',
  );
  await waitSynced(page);
}

function sidebarEntries(page) {
  return page.$$eval('#chat-list-container .chat-list-item', (items) =>
    items.map((item) => ({
      name: item.querySelector('h3').textContent,
      id: item.querySelector('small').textContent,
      active: item.classList.contains('active'),
    })),
  );
}

const idLine = (chatId) => `ID: ${chatId.slice(0, 8)}...`;

// What the three nodes hold for a record, as they answer it.
const heldEverywhere = (recordId, token) =>
  Promise.all([1, 2, 3].map((k) => trio.held(k, recordId, token)));

// ---------------------------------------------------------------- probe ----

// A page of its own that reads and writes records with the client's modules
// (record store, key derivation), as any member's client would.
class Probe {
  static async open() {
    const context = await browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    const token = await trio.token('probe');
    return new Probe(context, page, token);
  }

  constructor(context, page, token) {
    this.context = context;
    this.page = page;
    this.token = token;
  }

  // {status, value} of a room record, read with the room's password.
  loadRoom(chatId, password) {
    return this.#run('load', { recordId: chatId, password, salt: chatId, token: this.token });
  }

  // {status, value} of a user's keychain.
  loadKeychain(user) {
    return this.#run('load', {
      recordId: 'keychain',
      password: user.master,
      salt: null,
      token: user.token,
    });
  }

  async saveRoom(chatId, password, value) {
    const result = await this.#run('save', {
      recordId: chatId,
      password,
      salt: chatId,
      token: this.token,
      value,
    });
    assert.equal(result.ok, true, `the probe saved room ${chatId}`);
  }

  // The signature a message must carry: over its first six members as sent.
  signatureFor(chatId, password, message) {
    return this.#run('sign', {
      recordId: chatId,
      password,
      salt: chatId,
      token: this.token,
      value: message,
    });
  }

  #run(action, args) {
    return this.page.evaluate(
      async ({ action, recordId, password, salt, token, value }) => {
        const { createRecordStore } = await import('/js/record-store.js');
        const { deriveKeysArgon2, signMessage, KEYCHAIN_SALT } = await import('/js/crypto.js');
        const { NODES } = await import('/js/config.js');
        const quiet = { error() {}, warn() {} };
        const store = createRecordStore({
          nodes: NODES,
          getToken: () => token,
          getFetch: () => fetch,
          log: quiet,
        });
        const keys = await deriveKeysArgon2(password, salt ?? KEYCHAIN_SALT);
        if (action === 'save') {
          const { ok, acknowledged } = await store.save(recordId, value, keys.encKey);
          return { ok, acknowledged };
        }
        if (action === 'sign') {
          const { id, nonce, handle, text, timestamp } = value;
          return signMessage({ id, nonce, handle, text, timestamp, reactions: {} }, keys.sigKey);
        }
        const { status, value: stored } = await store.load(recordId, keys.encKey);
        return { status, value: stored };
      },
      { action, ...args },
    );
  }
}

// The stored room's messages; the room must be stored.
async function storedMessages(chatId, password) {
  const outcome = await probe.loadRoom(chatId, password);
  assert.equal(outcome.status, 'value', `room ${chatId} is stored`);
  return outcome.value.messages;
}

// ---------------------------------------------------------------- tests ----

test('unlock: a new account opens empty, a wrong password is refused, an invitation opens the join dialog', async () => {
  const ann = await User.create('ann');
  const page = await ann.open();
  assert.equal(await display(page, 'unlock-container'), 'flex');
  assert.equal(await unlock(page, ann.master), 'unlocked');
  assert.equal(await display(page, 'unlock-container'), 'none');
  assert.equal(await display(page, 'empty-state'), 'flex');
  assert.deepEqual(await sidebarEntries(page), []);
  assert.equal(
    await page.textContent('#chat-list-container'),
    '',
    'no placeholder in an empty list',
  );
  // No message reports the unlock: both lines keep the unlock's first status.
  assert.equal(await page.textContent('#unlock-message'), TEXTS.decrypting);
  assert.equal(await page.textContent('#sync-status'), TEXTS.decrypting);
  assert.equal(await display(page, 'join-modal'), 'none', 'no invitation, no join dialog');

  const chatId = await createChat(page, 'First', 'first password');
  assert.match(chatId, UUID_V4);

  // Now that the keychain exists, a wrong password is refused and the card stays.
  const second = await ann.open();
  watched.get(second).allow(...WRONG_PASSWORD_ERRORS);
  assert.equal(await unlock(second, 'not the master password'), 'incorrect');
  assert.equal(await second.textContent('#unlock-message'), TEXTS.incorrect);
  assert.equal(await display(second, 'unlock-container'), 'flex');
  assert.equal(await display(second, 'empty-state'), 'none');
  assert.deepEqual(await sidebarEntries(second), []);
  // The right password afterwards unlocks the stored list.
  assert.equal(await unlock(second, ann.master), 'unlocked');
  assert.deepEqual(await sidebarEntries(second), [
    { name: 'First', id: idLine(chatId), active: false },
  ]);

  // An invitation in the start URL fills the join dialog, which opens by itself after the unlock.
  const ben = await User.create('ben');
  const invited = await ben.open({ query: `?join=${chatId}` });
  assert.equal(await invited.inputValue('#join-id-input'), chatId);
  assert.equal(await display(invited, 'join-modal'), 'none', 'the dialog waits for the unlock');
  assert.equal(await unlock(invited, ben.master), 'unlocked');
  await until(
    invited,
    'the join dialog to open after the unlock',
    () => getComputedStyle(document.getElementById('join-modal')).display === 'flex',
  );
  assert.equal(await invited.inputValue('#join-id-input'), chatId);
  await invited.fill('#join-pass-input', 'first password');
  await invited.press('#join-pass-input', 'Enter');
  assert.equal(await openedChatId(invited, 'the invited chat to open'), chatId);
  assert.deepEqual(await sidebarEntries(invited), [
    { name: TEXTS.joinedName, id: idLine(chatId), active: true },
  ]);
});

test('create: empty fields do nothing; a chat is listed by its literal name, opens, and is stored in the keychain', async () => {
  const cy = await User.create('cy');
  const page = await cy.openUnlocked();

  for (const fields of [
    { name: '', password: 'a password' },
    { name: 'A name', password: '' },
  ]) {
    await page.click('#open-create-modal-btn');
    await page.fill('#new-chat-subject', fields.name);
    await page.fill('#new-chat-password', fields.password);
    await page.press('#new-chat-password', 'Enter');
    assert.equal(
      await display(page, 'create-modal'),
      'flex',
      `the dialog stays: ${JSON.stringify(fields)}`,
    );
    assert.deepEqual(await sidebarEntries(page), []);
    assert.equal(await page.textContent('#sync-status'), TEXTS.decrypting, 'nothing was saved');
    await page.click('#create-modal-cancel-btn');
  }
  assert.deepEqual(
    (await heldEverywhere('keychain', cy.token)).map((held) => held.parts),
    [undefined, undefined, undefined],
    'no keychain written by the refused creations',
  );

  const chats = [
    { name: '<b>x</b>', password: 'p1' },
    { name: '<img src=x onerror="window.__injected = true">', password: 'p2' },
    { name: '  spaced  name  ', password: ' p3 ' },
  ];
  for (const [k, chat] of chats.entries()) {
    chat.id = await createChat(page, chat.name, chat.password);
    if (k === 0) await enterName(page, 'cy');
    else await waitRoomShown(page, chat.id);
    assert.match(chat.id, UUID_V4);
    assert.equal(await display(page, 'create-modal'), 'none');
    assert.deepEqual(
      [await page.inputValue('#new-chat-subject'), await page.inputValue('#new-chat-password')],
      ['', ''],
    );
    const entries = await sidebarEntries(page);
    assert.deepEqual(
      entries.at(-1),
      { name: chat.name, id: idLine(chat.id), active: true },
      chat.name,
    );
    assert.equal(entries.filter((entry) => entry.active).length, 1);
    assert.equal(await page.textContent('#chat-title-display'), chat.name);
    assert.equal(await page.textContent('#chat-id-display'), `ID: ${chat.id}`);
    assert.deepEqual(await bubbles(page), [], 'a new room is empty');
  }
  // Names are text: the only elements in the list and the header are the page's own.
  assert.deepEqual(
    await page.$$eval('#chat-list-container *', (all) =>
      [...new Set(all.map((e) => e.tagName))].sort(),
    ),
    ['BUTTON', 'DIV', 'H3', 'SMALL'],
  );
  assert.equal(await page.$eval('#chat-title-display', (title) => title.childElementCount), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // The stored keychain holds the entries in order, and another session of
  // the same account lists them after its unlock.
  const stored = await probe.loadKeychain(cy);
  assert.equal(stored.status, 'value');
  assert.deepEqual(
    stored.value,
    chats.map(({ id, name, password }) => ({ id, name, savedPass: password })),
  );
  assert.deepEqual(
    stored.value.map(Object.keys),
    chats.map(() => ['id', 'name', 'savedPass']),
  );
  const elsewhere = await cy.openUnlocked({ context: await cy.newContext() });
  assert.deepEqual(
    await sidebarEntries(elsewhere),
    chats.map(({ id, name }) => ({ name, id: idLine(id), active: false })),
  );
  await sidebarItem(elsewhere, chats[1].id).click();
  await enterName(elsewhere, 'cy');
  assert.equal(await elsewhere.textContent('#chat-title-display'), chats[1].name);
});

test('join: by invite link and by id; an id already listed; a wrong chat password', async () => {
  const ada = await User.create('ada', { clipboard: true });
  const page = await ada.openUnlocked();
  const chatId = await createChat(page, 'Reunion', 'reunion password');
  await enterName(page, 'ada');
  await send(page, 'hello from ada');
  await waitSynced(page);

  // The invite link goes to the clipboard; the menu stays open with the label changed for a while.
  await page.click('#burger-btn');
  await page.click('#copy-invite-link');
  await until(
    page,
    'the copy label to change',
    () => document.getElementById('copy-invite-link').textContent === '\u2713 Copied',
  );
  assert.equal(
    await page.evaluate(() => document.getElementById('menu-dropdown').classList.contains('show')),
    true,
  );
  const link = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, `${INVITE_BASE}/app?join=${chatId}`);
  await until(
    page,
    'the copy label to come back',
    () => document.getElementById('copy-invite-link').textContent === 'Copy Invite Link',
  );

  const bo = await User.create('bo');
  const boPage = await bo.openUnlocked();
  assert.equal(await joinChat(boPage, link, 'reunion password'), chatId);
  assert.equal(await display(boPage, 'join-modal'), 'none');
  assert.deepEqual(
    [await boPage.inputValue('#join-id-input'), await boPage.inputValue('#join-pass-input')],
    ['', ''],
  );
  assert.equal(await boPage.textContent('#chat-title-display'), TEXTS.joinedName);
  await enterName(boPage, 'bo');
  assert.deepEqual(await bubbles(boPage), [
    {
      side: 'received',
      handle: 'ada',
      text: 'hello from ada',
      pills: [],
      reactionContainer: false,
    },
  ]);
  await waitSynced(boPage);

  // Opening the chat marked it read; that mark is saved shortly after.
  await waitFor(async () => typeof (await probe.loadKeychain(bo)).value?.[0]?.read === 'number', {
    timeoutMs: 30000,
    what: "bo's read mark in the stored keychain",
  });
  // The same chat again, here by its bare id: refused, nothing saved, the fields emptied.
  const keychainBefore = await heldEverywhere('keychain', bo.token);
  await submitJoin(boPage, `  ${chatId}  `, 'some other password');
  await watched.get(boPage).takeAlert(TEXTS.alreadyListed);
  await until(
    boPage,
    'the join dialog to close',
    () => getComputedStyle(document.getElementById('join-modal')).display === 'none',
  );
  assert.deepEqual(
    [await boPage.inputValue('#join-id-input'), await boPage.inputValue('#join-pass-input')],
    ['', ''],
  );
  assert.deepEqual(await sidebarEntries(boPage), [
    { name: TEXTS.joinedName, id: idLine(chatId), active: true },
  ]);
  assert.deepEqual(
    await heldEverywhere('keychain', bo.token),
    keychainBefore,
    'the stored keychain is unchanged',
  );
  const boKeychain = await probe.loadKeychain(bo);
  assert.deepEqual(
    boKeychain.value.map(({ read, ...entry }) => entry),
    [{ id: chatId, name: TEXTS.joinedName, savedPass: 'reunion password' }],
  );

  // By bare id, surrounded by spaces.
  const cat = await User.create('cat');
  const catPage = await cat.openUnlocked();
  assert.equal(await joinChat(catPage, ` ${chatId}\t`, 'reunion password'), chatId);
  await enterName(catPage, 'cat');
  assert.deepEqual(await bubbleTexts(catPage), ['hello from ada']);

  // A wrong chat password: the room does not open.
  const dan = await User.create('dan');
  const danPage = await dan.openUnlocked();
  watched.get(danPage).allow(...DECRYPT_FAILED_ERRORS);
  await submitJoin(danPage, chatId, 'not the reunion password');
  await watched.get(danPage).takeAlert(TEXTS.cannotDecrypt);
  assert.equal(await display(danPage, 'chat-app'), 'none');
  assert.equal(await display(danPage, 'handle-container'), 'none');
  assert.deepEqual(await sidebarEntries(danPage), [
    { name: TEXTS.joinedName, id: idLine(chatId), active: true },
  ]);
});

test('two members in a room: sending, switching rooms, reactions, deleting messages, the menu and the theme', async () => {
  const al = await User.create('al');
  const alPage = await al.openUnlocked();
  const alpha = await createChat(alPage, 'Alpha', 'alpha password');
  await enterName(alPage, 'al');
  await send(alPage, 'alpha one');
  await waitSynced(alPage);
  const beta = await createChat(alPage, 'Beta', 'beta password');
  await waitRoomShown(alPage, beta);
  await send(alPage, 'beta one');
  await waitSynced(alPage);

  const bea = await User.create('bea');
  const beaPage = await bea.openUnlocked();
  await joinChat(beaPage, alpha, 'alpha password');
  await enterName(beaPage, 'bea');
  assert.deepEqual(await bubbles(beaPage), [
    { side: 'received', handle: 'al', text: 'alpha one', pills: [], reactionContainer: false },
  ]);

  // Blank input is not sent: no bubble, no save.
  const syncBefore = await beaPage.textContent('#sync-status');
  const roomBefore = await heldEverywhere(alpha, bea.token);
  for (const blank of ['', '   ', ' \t ']) {
    await beaPage.fill('#message-input', blank);
    await beaPage.press('#message-input', 'Enter');
    assert.equal(
      await beaPage.inputValue('#message-input'),
      blank,
      'a blank input is left as it is',
    );
  }
  assert.equal((await bubbles(beaPage)).length, 1);
  assert.equal(await beaPage.textContent('#sync-status'), syncBefore);
  assert.deepEqual(await heldEverywhere(alpha, bea.token), roomBefore, 'nothing was saved');

  await recordSyncLine(beaPage);
  await send(beaPage, '  from bea  ');
  await waitSynced(beaPage);
  assert.deepEqual(await syncLineTexts(beaPage), ['Saving...', 'Synced']);
  assert.deepEqual(
    (await bubbles(beaPage)).map(({ side, handle, text }) => ({ side, handle, text })),
    [
      { side: 'received', handle: 'al', text: 'alpha one' },
      { side: 'sent', handle: 'bea', text: 'from bea' },
    ],
  );

  // Each room shows its own messages; coming back to Alpha brings bea's message.
  assert.deepEqual(await bubbleTexts(alPage), ['beta one']);
  await openChat(alPage, alpha);
  assert.deepEqual(
    (await bubbles(alPage)).map(({ side, handle, text }) => ({ side, handle, text })),
    [
      { side: 'sent', handle: 'al', text: 'alpha one' },
      { side: 'received', handle: 'bea', text: 'from bea' },
    ],
  );
  assert.equal(await alPage.textContent('#chat-title-display'), 'Alpha');
  await openChat(alPage, beta);
  assert.deepEqual(await bubbleTexts(alPage), ['beta one']);
  assert.equal(await alPage.textContent('#chat-title-display'), 'Beta');
  await openChat(alPage, alpha);

  // Clicking the open chat does nothing: the list is not redrawn, the room stays.
  const activeItem = await alPage.$('#chat-list-container .chat-list-item.active');
  await activeItem.click();
  assert.deepEqual(
    await alPage.evaluate(
      (item) => ({
        sameItem: item.isConnected,
        app: getComputedStyle(document.getElementById('chat-app')).display,
      }),
      activeItem,
    ),
    { sameItem: true, app: 'flex' },
  );

  // The theme button and the menu; in both themes the sidebar's join button
  // is readable on the sidebar (WCAG AA: a contrast of 4.5 or more).
  for (const expected of [true, false]) {
    await alPage.click('#toggle-dark-mode');
    assert.equal(
      await alPage.evaluate(() => document.body.classList.contains('dark-mode')),
      expected,
    );
    const contrast = await alPage.evaluate(() => {
      const luminance = (color) => {
        const [r, g, b] = color
          .match(/\d+/g)
          .slice(0, 3)
          .map((c) => {
            const s = Number(c) / 255;
            return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
          });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const text = luminance(getComputedStyle(document.getElementById('sidebar-join-btn')).color);
      const ground = luminance(
        getComputedStyle(document.getElementById('sidebar')).backgroundColor,
      );
      return (Math.max(text, ground) + 0.05) / (Math.min(text, ground) + 0.05);
    });
    assert.ok(contrast >= 4.5, `the join button's contrast is ${contrast.toFixed(2)}`);
  }
  const menuOpen = () =>
    alPage.evaluate(() => document.getElementById('menu-dropdown').classList.contains('show'));
  await alPage.click('#burger-btn');
  assert.equal(await menuOpen(), true);
  await alPage.click('#burger-btn');
  assert.equal(await menuOpen(), false, 'the menu button closes it again');
  await alPage.click('#burger-btn');
  await alPage.click('#chat-title-display');
  assert.equal(await menuOpen(), false, 'a click outside closes the menu');

  // Reactions: on, seen by the other member, off again; the signature stays as sent.
  const [, beaMessage] = await storedMessages(alpha, 'alpha password');
  assert.equal(beaMessage.text, 'from bea');
  assert.equal(beaMessage.signature, await probe.signatureFor(alpha, 'alpha password', beaMessage));
  assert.equal(
    await openOptions(alPage, 'from bea'),
    false,
    "no deletion offered for another member's message",
  );
  await alPage.click('#message-options-modal', { position: { x: 3, y: 3 } });
  assert.equal(
    await display(alPage, 'message-options-modal'),
    'none',
    'a click on the backdrop closes the bar',
  );

  await react(alPage, 'from bea', '👍');
  assert.deepEqual((await bubbles(alPage))[1].pills, ['👍 1']);
  let [, stored] = await storedMessages(alpha, 'alpha password');
  assert.deepEqual(stored.reactions, { '👍': ['al'] });
  assert.equal(stored.signature, beaMessage.signature);
  const beaElsewhere = await createChat(beaPage, 'Bea elsewhere', 'bea password');
  await reopen(beaPage, alpha, beaElsewhere);
  assert.deepEqual(
    (await bubbles(beaPage)).map((b) => b.pills),
    [[], ['👍 1']],
  );

  await react(alPage, 'from bea', '👍');
  assert.deepEqual((await bubbles(alPage))[1], {
    side: 'received',
    handle: 'bea',
    text: 'from bea',
    pills: [],
    reactionContainer: false,
  });
  [, stored] = await storedMessages(alpha, 'alpha password');
  assert.deepEqual(stored.reactions, { '👍': [] }, 'the emptied list stays in the record');
  assert.equal(stored.signature, beaMessage.signature);

  // Deleting a message removes exactly that bubble, also after re-opening and for the other member.
  for (const text of ['two', 'twin', 'twin', 'three']) await send(alPage, text);
  await waitSynced(alPage);
  await deleteMessage(alPage, 'two');
  const remaining = ['alpha one', 'from bea', 'twin', 'twin', 'three'];
  assert.deepEqual(await bubbleTexts(alPage), remaining);
  await deleteMessage(alPage, 'twin');
  remaining.splice(2, 1);
  assert.deepEqual(await bubbleTexts(alPage), remaining);
  await reopen(alPage, alpha, beta);
  assert.deepEqual(await bubbleTexts(alPage), remaining);
  assert.deepEqual(
    (await storedMessages(alpha, 'alpha password')).map((m) => m.text),
    remaining,
  );
  await reopen(beaPage, alpha, beaElsewhere);
  assert.deepEqual(
    (await bubbles(beaPage)).map(({ side, text }) => [side, text]),
    remaining.map((text) => [text === 'from bea' ? 'sent' : 'received', text]),
  );
});

test('deleting a chat: tombstone, then the keychain without it, then a reload; the other member is told on opening it', async () => {
  const di = await User.create('di');
  const diPage = await di.openUnlocked();
  const doomed = await createChat(diPage, 'Doomed', 'doomed password');
  await enterName(diPage, 'di');
  await send(diPage, 'last words');
  await waitSynced(diPage);
  const kept = await createChat(diPage, 'Kept', 'kept password');
  await waitRoomShown(diPage, kept);

  const ed = await User.create('ed');
  const edPage = await ed.openUnlocked();
  await joinChat(edPage, doomed, 'doomed password');
  await enterName(edPage, 'ed');
  assert.deepEqual(await bubbleTexts(edPage), ['last words']);
  await waitSynced(edPage);

  await openChat(diPage, doomed);
  // What the page sends from the confirmation on, in order.
  const events = [];
  const recordId = (url) => new URL(url).searchParams.get('recordId');
  diPage.on('request', (request) => {
    if (request.method() === 'POST') events.push(`post ${recordId(request.url())}`);
  });
  diPage.on('response', (response) => {
    if (response.request().method() === 'POST' && response.status() === 200)
      events.push(`stored ${recordId(response.url())}`);
  });
  diPage.on('framenavigated', (frame) => {
    if (frame === diPage.mainFrame()) events.push('navigated');
  });

  await diPage.click('#burger-btn');
  await diPage.click('#delete-chat-btn');
  assert.equal(await display(diPage, 'delete-modal'), 'flex');
  assert.equal(await diPage.textContent('#modal-title'), 'Delete Entire Chat?');
  assert.equal(
    await diPage.textContent('#modal-text'),
    'This permanently removes it for EVERYONE.',
  );
  await diPage.click('#confirm-delete-btn');
  await waitFor(() => events.includes('navigated'), {
    timeoutMs: WAIT_MS,
    what: 'the reload after deleting the chat',
  });
  // The page may still be loading again: no overlay element yet is "not yet".
  await until(diPage, 'the token overlay after the reload', () => {
    const overlay = document.getElementById('login-modal');
    return overlay !== null && getComputedStyle(overlay).display === 'flex';
  });

  const upTo = (event) => events.slice(0, events.indexOf(event));
  const firstKeychainPost = events.indexOf('post keychain');
  assert.notEqual(firstKeychainPost, -1, `the keychain was saved: ${events}`);
  assert.ok(
    upTo('post keychain').filter((e) => e === `stored ${doomed}`).length >= 2,
    `two nodes stored the tombstone before the keychain was sent: ${events}`,
  );
  assert.ok(
    upTo('navigated').filter((e) => e === 'post keychain').length === 3,
    `the keychain went to all three nodes before the reload: ${events}`,
  );
  assert.equal(await display(diPage, 'unlock-container'), 'none');
  assert.equal(diPage.url(), `${server.origin}/`, 'the reload starts without the token');

  const tombstone = await probe.loadRoom(doomed, 'doomed password');
  assert.equal(tombstone.value.status, 'DELETED');
  assert.deepEqual(tombstone.value.messages, []);
  assert.deepEqual(
    (await probe.loadKeychain(di)).value.map((entry) => entry.id),
    [kept],
  );

  // The token again: the chat is gone from the list, the display name is still known.
  await enterToken(diPage, di.token);
  assert.equal(await unlock(diPage, di.master), 'unlocked');
  assert.deepEqual(await sidebarEntries(diPage), [
    { name: 'Kept', id: idLine(kept), active: false },
  ]);
  await openChat(diPage, kept);
  assert.equal(await display(diPage, 'handle-container'), 'none');

  // The other member's next opening of the chat.
  await edPage.reload();
  await enterToken(edPage, ed.token);
  assert.equal(await unlock(edPage, ed.master), 'unlocked');
  await sidebarItem(edPage, doomed).click();
  await watched.get(edPage).takeAlert(TEXTS.deleted);
  await until(edPage, 'the reload after the deleted chat', () => {
    const overlay = document.getElementById('login-modal');
    return overlay !== null && getComputedStyle(overlay).display === 'flex';
  });
  assert.deepEqual((await probe.loadKeychain(ed)).value, []);
  await enterToken(edPage, ed.token);
  assert.equal(await unlock(edPage, ed.master), 'unlocked');
  assert.deepEqual(await sidebarEntries(edPage), []);
});

test('markup in chat names, display names, messages and reaction keys stays text', async () => {
  const mo = await User.create('mo');
  const page = await mo.openUnlocked();
  const inject = (where) => `window.__injected = (window.__injected ?? []).concat('${where}')`;
  const chatName = `<img src=x onerror="${inject('chat name')}"><b>room</b>`;
  const handle = `<img src=x onerror="${inject('handle')}"> & "mo"`;
  const text = `<b>bold</b> <script>${inject('script')}</script><img src=x onerror="${inject('text')}"> 'q' &amp;`;
  const room = await createChat(page, chatName, 'markup password');
  await enterName(page, handle);
  await send(page, text);
  await waitSynced(page);
  const other = await createChat(page, 'Other', 'other password');

  // A message from someone else whose reaction keys carry markup, put into the room directly.
  const stored = await probe.loadRoom(room, 'markup password');
  const reactionKey = `<img src=x onerror="${inject('reaction')}">`;
  const foreign = {
    id: stored.value.messages[0].id + 1,
    nonce: '00000000-0000-4000-8000-000000000001',
    handle: `<svg onload="${inject('foreign handle')}"></svg>`,
    text: 'plain',
    timestamp: new Date().toISOString(),
    reactions: { [reactionKey]: ['someone'], '<i>two</i> &lt;': ['a', 'b'], '👍': [] },
    signature: '0'.repeat(64),
  };
  await probe.saveRoom(room, 'markup password', {
    ...stored.value,
    messages: [...stored.value.messages, foreign],
  });
  await reopen(page, room, other);

  assert.deepEqual(await bubbles(page), [
    { side: 'sent', handle, text, pills: [], reactionContainer: false },
    {
      side: 'received',
      handle: foreign.handle,
      text: 'plain',
      pills: [`${reactionKey} 1`, '<i>two</i> &lt; 2'],
      reactionContainer: true,
    },
  ]);
  assert.equal((await sidebarEntries(page))[0].name, chatName);
  assert.equal(await page.textContent('#chat-title-display'), chatName);
  assert.equal(await page.$eval('#chat-title-display', (title) => title.childElementCount), 0);
  assert.deepEqual(
    await page.$$eval('#messages-wrapper *', (all) =>
      [...new Set(all.map((e) => e.tagName))].sort(),
    ),
    ['DIV', 'SPAN'],
  );
  assert.deepEqual(
    await page.$$eval('#chat-list-container *', (all) =>
      [...new Set(all.map((e) => e.tagName))].sort(),
    ),
    ['BUTTON', 'DIV', 'H3', 'SMALL'],
  );
  assert.equal(await page.evaluate(() => window.__injected), undefined, 'no script ran');
});

const LINK_CASES = [
  { text: 'https://a.example/x', links: ['https://a.example/x'] },
  { text: 'HTTPS://A.EXAMPLE', links: [] },
  { text: 'see https://a.example/x.', links: ['https://a.example/x.'] },
  { text: 'https://a.example/?a=1&b=2', links: ['https://a.example/?a=1&b=2'] },
  {
    text: 'two: http://b.example/p and https://c.example/q',
    links: ['http://b.example/p', 'https://c.example/q'],
  },
  { text: 'ftp://a.example/x and https:/a.example', links: [] },
  // Markup characters and character references inside an address stay in
  // the link's address as typed.
  {
    text: 'https://a.example/"onmouseover="alert(1)',
    links: ['https://a.example/"onmouseover="alert(1)'],
  },
  { text: 'go <https://a.example/y>', links: ['https://a.example/y>'] },
  { text: 'https://a.example/?q=&lt;x&gt;', links: ['https://a.example/?q=&lt;x&gt;'] },
];

test('links in messages: lower-case scheme, up to the next white space, opened outside without the options bar', async () => {
  const li = await User.create('li');
  const page = await li.openUnlocked();
  await createChat(page, 'Links', 'links password');
  await enterName(page, 'li');
  for (const { text } of LINK_CASES) await send(page, text);
  await waitSynced(page);

  const drawn = await page.$$eval('#messages-wrapper .message-bubble', (list) =>
    list.map((bubble) => ({
      text: bubble.children[1].textContent,
      links: [...bubble.children[1].querySelectorAll('a')].map((a) => ({
        href: a.getAttribute('href'),
        text: a.textContent,
        target: a.getAttribute('target'),
        attributes: a
          .getAttributeNames()
          .filter((name) => !['href', 'target', 'rel'].includes(name)),
      })),
    })),
  );
  assert.deepEqual(
    drawn,
    LINK_CASES.map(({ text, links }) => ({
      text,
      links: links.map((href) => ({ href, text: href, target: '_blank', attributes: [] })),
    })),
  );

  // A click on a link opens it in a new page and leaves the options bar closed.
  const [popup] = await Promise.all([
    page.context().waitForEvent('page', { timeout: WAIT_MS }),
    (await bubble(page, LINK_CASES[0].text)).locator('a').click(),
  ]);
  await popup.close();
  assert.equal(await display(page, 'message-options-modal'), 'none');
  // Anywhere else on the same bubble it opens.
  await (await bubble(page, LINK_CASES[0].text)).locator('.message-time').click();
  assert.equal(await display(page, 'message-options-modal'), 'flex');
});

test('two pages sending 50 messages each at once: every message stored once and shown on both', async () => {
  const PER_PAGE = 50;
  const ty = await User.create('ty');
  const tyPage = await ty.openUnlocked();
  const quiet = await createChat(tyPage, 'Quiet', 'quiet password');
  await enterName(tyPage, 'ty');
  const busy = await createChat(tyPage, 'Busy', 'busy password');
  await waitRoomShown(tyPage, busy);

  const uma = await User.create('uma');
  const umaPage = await uma.openUnlocked();
  const umaQuiet = await createChat(umaPage, 'Uma quiet', 'uma password');
  await enterName(umaPage, 'uma');
  await joinChat(umaPage, busy, 'busy password');
  await waitRoomShown(umaPage, busy);

  // Each send waits only until the page has taken the text out of the input
  // (typing sooner would land in the field the page is about to empty),
  // never for a save.
  const sendAll = async (page, who) => {
    for (let k = 0; k < PER_PAGE; k++) await send(page, `${who} ${k}`);
  };
  await Promise.all([sendAll(tyPage, 'ty'), sendAll(umaPage, 'uma')]);

  const expected = ['ty', 'uma'].flatMap((who) =>
    Array.from({ length: PER_PAGE }, (_, k) => `${who} ${k}`),
  );
  const synced = (page) =>
    page.evaluate(() => document.getElementById('sync-status').textContent === 'Synced');
  let messages = [];
  try {
    await waitFor(
      async () => {
        if (!(await synced(tyPage)) || !(await synced(umaPage))) return false;
        messages = await storedMessages(busy, 'busy password');
        return messages.length === expected.length;
      },
      { timeoutMs: 60000, intervalMs: 250 },
    );
  } catch {
    const lines = await Promise.all(
      [tyPage, umaPage].map((page) => page.textContent('#sync-status')),
    );
    assert.fail(
      `both pages synced with every message stored: did not happen within 60000 ms ` +
        `(stored ${messages.length} of ${expected.length}; sync lines ${JSON.stringify(lines)})`,
    );
  }

  assert.equal(
    new Set(messages.map((m) => m.nonce)).size,
    expected.length,
    'each message stored once',
  );
  assert.deepEqual(messages.map((m) => m.text).sort(), [...expected].sort());
  for (const who of ['ty', 'uma']) {
    assert.deepEqual(
      messages.filter((m) => m.handle === who).map((m) => m.text),
      expected.filter((text) => text.startsWith(`${who} `)),
      `${who}'s messages in the order sent`,
    );
  }

  await reopen(tyPage, busy, quiet);
  await reopen(umaPage, busy, umaQuiet);
  for (const [page, who] of [
    [tyPage, 'ty'],
    [umaPage, 'uma'],
  ]) {
    const drawn = await bubbles(page);
    assert.deepEqual(
      drawn.map((b) => b.text).sort(),
      [...expected].sort(),
      `${who} shows every message once`,
    );
    assert.ok(drawn.every((b) => b.side === (b.handle === who ? 'sent' : 'received')));
  }
});
