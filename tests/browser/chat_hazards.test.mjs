// The page keeps what users did when sessions and answers overlap: a
// rejected master password, a keychain read incompletely, room choices that
// overtake each other, an opening that failed, records it does not expect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  ChatWorld,
  unlock,
  unlocked,
  waitForSync,
  createChat,
  enterRoom,
  send,
  bubbleTexts,
  sidebarNames,
  chooseChat,
  currentChatId,
  syncLine,
  displayed,
} from '../../testkit/browser/chat-page.mjs';
import { standInNode } from '../../testkit/stand-in-node.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

let world;
before(async () => {
  world = await ChatWorld.start();
});
after(async () => {
  await world?.close();
});

let accounts = 0;
const freshToken = () => world.trio.token(`hazard-user-${++accounts}`);
const entry = (name, savedPass = 'room pw', id = randomUUID()) => ({ id, name, savedPass });
const message = (text, handle = 'bob', id) => storedMessage(text, handle, id);
const keychainNames = async (token, password) =>
  (await world.readKeychain(token, password)).value.map((e) => e.name);

test('after "Incorrect Password." a chat created meanwhile writes no keychain under that password', async () => {
  const token = await freshToken();
  await world.writeKeychain(token, 'right', [entry('Existing')]);
  const page = await world.openPage(token);
  await unlock(page, 'wrong');
  await page.waitForFunction(
    () => document.getElementById('unlock-message').textContent === 'Incorrect Password.',
  );
  await createChat(page, 'Made after the refusal', 'pw');
  await enterRoom(page);
  await waitForSync(page, 'Save Failed');
  assert.deepEqual(await keychainNames(token, 'right'), ['Existing']);
  assert.equal(
    (await world.readKeychain(token, 'wrong')).status,
    'decrypt-failed',
    'nothing stored under the rejected password',
  );

  // Unlocking with the right password lists both and saves the new one.
  await unlock(page, 'right');
  await waitForSync(page);
  assert.deepEqual(await sidebarNames(page), ['Existing', 'Made after the refusal']);
  assert.deepEqual(await keychainNames(token, 'right'), ['Existing', 'Made after the refusal']);
  await page.context().close();
});

test('a keychain unreadable at unlock says so, is read again by itself, and keeps what was made meanwhile', async () => {
  const token = await freshToken();
  await world.writeKeychain(token, 'pw', [entry('Old one'), entry('Old two')]);
  const page = await world.openPage(token);
  const [, node2, node3] = world.trio.urls;
  const unreachable = (route) => route.abort('connectionrefused');
  await page.route(`${node2}/**`, unreachable);
  await page.route(`${node3}/**`, unreachable);
  await unlocked(page, 'pw');
  assert.deepEqual(await sidebarNames(page), [], 'one node alone gives no list');
  assert.equal(
    await page.textContent('#chat-list-notice'),
    'Chats could not be loaded: 1 of 3 nodes answered. Trying again…',
  );
  assert.equal(await displayed(page, 'chat-list-notice'), true);
  await createChat(page, 'New while cut off', 'pw');
  await enterRoom(page);
  await waitForSync(page, 'Keychain could not be saved');
  assert.deepEqual(await keychainNames(token, 'pw'), ['Old one', 'Old two'], 'nothing replaced');

  // The nodes come back: the list appears, and the new chat is stored,
  // without the user doing anything.
  await page.unroute(`${node2}/**`);
  await page.unroute(`${node3}/**`);
  await page.waitForFunction(
    () => document.querySelectorAll('.chat-list-item').length === 3,
    null,
    {
      timeout: 30000,
    },
  );
  assert.deepEqual(await sidebarNames(page), ['Old one', 'Old two', 'New while cut off']);
  assert.equal(await displayed(page, 'chat-list-notice'), false);
  await waitForSync(page);
  assert.deepEqual(await keychainNames(token, 'pw'), ['Old one', 'Old two', 'New while cut off']);

  await createChat(page, 'New when back', 'pw');
  await enterRoom(page);
  await page.waitForFunction(() => document.querySelectorAll('.chat-list-item').length === 4);
  await waitForSync(page);
  assert.deepEqual(await keychainNames(token, 'pw'), [
    'Old one',
    'Old two',
    'New while cut off',
    'New when back',
  ]);
  await page.context().close();
});

test('a wrong password is recognised once the keychain can be read', async () => {
  const token = await freshToken();
  await world.writeKeychain(token, 'right', [entry('Existing')]);
  const page = await world.openPage(token);
  const unreachable = (route) => route.abort('connectionrefused');
  const others = world.trio.urls.slice(1).map((url) => `${url}/**`);
  for (const pattern of others) await page.route(pattern, unreachable);
  await unlocked(page, 'wrong');
  await page.waitForFunction(() =>
    document.getElementById('chat-list-notice').textContent.startsWith('Chats could not be loaded'),
  );
  for (const pattern of others) await page.unroute(pattern);
  await page.waitForFunction(
    () => document.getElementById('unlock-message').textContent === 'Incorrect Password.',
    null,
    { timeout: 30000 },
  );
  assert.equal(await displayed(page, 'unlock-container'), true);
  await unlock(page, 'right');
  await page.waitForFunction(() => document.querySelectorAll('.chat-list-item').length === 1);
  assert.deepEqual(await sidebarNames(page), ['Existing']);
  await page.context().close();
});

test('a node that accepts connections and never answers holds up no unlock, opening or send', async (t) => {
  // The same steps with three healthy nodes and with node 3 hung; how long
  // each took is reported beside the other, not asserted.
  const hung = await standInNode();
  const [node1, node2, node3] = world.trio.urls;
  const runs = [
    { name: 'three nodes', nodeUrls: [node1, node2, node3] },
    { name: 'node 3 hung', nodeUrls: [node1, node2, hung.url] },
  ];
  try {
    for (const run of runs) {
      const token = await freshToken();
      const room = entry('Busy room');
      await world.writeKeychain(token, 'pw', [room]);
      await world.writeRoom(token, room.id, room.savedPass, {
        messages: [message('before the hang')],
        lastActive: Date.now(),
      });
      const page = await world.openPage(token, { nodeUrls: run.nodeUrls });
      await page.evaluate(() => sessionStorage.setItem('vondrel_handle', 'ann'));
      const timed = async (step) => {
        const started = performance.now();
        await step();
        return Math.round(performance.now() - started);
      };
      const unlockMs = await timed(async () => {
        await unlock(page, 'pw');
        await page.waitForFunction(() => document.querySelectorAll('.chat-list-item').length === 1);
      });
      const openMs = await timed(async () => {
        await chooseChat(page, 'Busy room');
        await page.waitForFunction(() => document.querySelectorAll('.message-bubble').length === 1);
      });
      assert.deepEqual(await bubbleTexts(page), ['before the hang'], run.name);
      const sendMs = await timed(async () => {
        await send(page, 'during the hang');
        await waitForSync(page);
      });
      const stored = await world.readRoom(token, room.id, room.savedPass);
      assert.deepEqual(
        stored.value.messages.map((m) => m.text),
        ['before the hang', 'during the hang'],
        run.name,
      );
      t.diagnostic(`${run.name}: unlock ${unlockMs} ms, open ${openMs} ms, send ${sendMs} ms`);
      await page.context().close();
    }
  } finally {
    await hung.close();
  }
});

test('removing a chat locally reloads the page only once the keychain is saved', async () => {
  const token = await freshToken();
  const gone = entry('Gone');
  await world.writeKeychain(token, 'pw', [gone, entry('Other')]);
  await world.writeRoom(token, gone.id, gone.savedPass, {
    messages: [],
    lastActive: Date.now(),
    status: 'DELETED',
  });
  const page = await world.openPage(token);
  await unlocked(page, 'pw');
  await page.waitForFunction(() => document.querySelectorAll('.chat-list-item').length === 2);
  const storesRefused = world.trio.urls.slice(1).map((url) => `${url}/**`);
  for (const pattern of storesRefused)
    await page.route(pattern, (route) =>
      route.request().method() === 'POST' ? route.abort('connectionrefused') : route.continue(),
    );
  await page.evaluate(() => (window.__sameDocument = true));
  await chooseChat(page, 'Gone');
  await waitForSync(page, 'Save Failed');
  assert.deepEqual(page.watch.alerts, ['This chat has been deleted.']);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'not reloaded');
  assert.deepEqual(await sidebarNames(page), ['Gone', 'Other']);
  assert.deepEqual(await keychainNames(token, 'pw'), ['Gone', 'Other']);

  for (const pattern of storesRefused) await page.unroute(pattern);
  await chooseChat(page, 'Gone');
  // The page starts again at the token card.
  await page.waitForFunction(
    () =>
      window.__sameDocument === undefined &&
      getComputedStyle(document.getElementById('login-modal')).display !== 'none',
    null,
    { timeout: 20000 },
  );
  assert.deepEqual(await keychainNames(token, 'pw'), ['Other']);
  await page.context().close();
});

test('leaving the page while a change has not reached the nodes asks first', async () => {
  const token = await freshToken();
  await world.writeKeychain(token, 'pw', [entry('Room')]);
  const page = await world.openPage(token);
  await unlocked(page, 'pw');
  await chooseChat(page, 'Room');
  await enterRoom(page);
  const asksBeforeLeaving = () =>
    page.evaluate(() => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    });
  await send(page, 'saved');
  await waitForSync(page);
  assert.equal(await asksBeforeLeaving(), false, 'nothing unsaved: no question');

  for (const url of world.trio.urls.slice(1))
    await page.route(`${url}/**`, (route) =>
      route.request().method() === 'POST' ? route.abort('connectionrefused') : route.continue(),
    );
  await send(page, 'not saved');
  await waitForSync(page, 'Save Failed');
  assert.equal(await asksBeforeLeaving(), true);
  await page.reload();
  assert.equal(page.watch.leavePrompts, 1);
  await page.context().close();
});

test('the sync line says when the keychain could not be saved', async () => {
  const token = await freshToken();
  await world.writeKeychain(token, 'pw', [entry('Kept')]);
  const page = await world.openPage(token);
  await unlocked(page, 'pw');
  for (const url of world.trio.urls.slice(1))
    await page.route(`${url}/**`, (route) => route.abort('connectionrefused'));
  await createChat(page, 'Unsaved', 'pw');
  await page.waitForFunction(
    () => document.getElementById('sync-status').textContent === 'Keychain could not be saved',
  );
  assert.deepEqual(await keychainNames(token, 'pw'), ['Kept']);
  await page.context().close();
});

test('a room choice overtaken by a later one changes nothing', async () => {
  const token = await freshToken();
  const slow = entry('Slow room'),
    quick = entry('Quick room');
  await world.writeKeychain(token, 'pw', [slow, quick]);
  await world.writeRoom(token, slow.id, slow.savedPass, {
    messages: [message('in slow')],
    lastActive: 1,
  });
  await world.writeRoom(token, quick.id, quick.savedPass, {
    messages: [message('in quick')],
    lastActive: 1,
  });

  const page = await world.openPage(token);
  await page.evaluate(() => sessionStorage.setItem('vondrel_handle', 'ann'));
  await unlocked(page, 'pw');
  // The slow room's reads take a while.
  let slowReads = 0;
  for (const url of world.trio.urls) {
    await page.route(`${url}/api/getcurrent?recordId=${slow.id}`, async (route) => {
      slowReads += 1;
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue().catch(() => {});
    });
  }
  await chooseChat(page, 'Slow room');
  await chooseChat(page, 'Quick room');
  await page.waitForFunction(() => document.querySelectorAll('.message-bubble').length === 1);
  // Let the slow room's load finish.
  await page.waitForTimeout(2500);
  assert.ok(slowReads >= 3, 'the slow room was loading');
  assert.equal(await page.textContent('#chat-title-display'), 'Quick room');
  assert.equal(await currentChatId(page), quick.id);
  assert.deepEqual(await bubbleTexts(page), ['in quick']);
  assert.equal(await page.textContent('.chat-list-item.active h3'), 'Quick room');

  await send(page, 'typed in quick');
  await waitForSync(page);
  assert.deepEqual(
    (await world.readRoom(token, quick.id, quick.savedPass)).value.messages.map((m) => m.text),
    ['in quick', 'typed in quick'],
  );
  assert.deepEqual(
    (await world.readRoom(token, slow.id, slow.savedPass)).value.messages.map((m) => m.text),
    ['in slow'],
  );
  assert.deepEqual(page.watch.errors, []);
  await page.context().close();
});

test('choosing a chat again after its opening failed tries again', async () => {
  const token = await freshToken();
  const flaky = entry('Flaky room');
  await world.writeKeychain(token, 'pw', [flaky]);
  await world.writeRoom(token, flaky.id, flaky.savedPass, {
    messages: [message('hello')],
    lastActive: 1,
  });
  const page = await world.openPage(token);
  await page.evaluate(() => sessionStorage.setItem('vondrel_handle', 'ann'));
  await unlocked(page, 'pw');
  // Every node answers with parts of its own indices that make no packet.
  const reads = world.trio.urls.map((url) => `${url}/api/getcurrent?*`);
  for (const [k, pattern] of reads.entries())
    await page.route(pattern, (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        headers: { 'Access-Control-Allow-Origin': '*' },
        body: JSON.stringify({ parts: [k, (k + 1) % 3].map((i) => ({ i, d: 'not a packet' })) }),
      }),
    );
  await chooseChat(page, 'Flaky room');
  await page.watch.takeAlert('Cannot decrypt this chat. Password may be wrong or data corrupted.');
  assert.equal(await displayed(page, 'chat-app'), false);

  for (const pattern of reads) await page.unroute(pattern);
  await chooseChat(page, 'Flaky room');
  await page.waitForFunction(() => document.querySelectorAll('.message-bubble').length === 1);
  assert.deepEqual(await bubbleTexts(page), ['hello']);
  await page.context().close();
});

test('records that are not what the client expects open without breaking the page and lose nothing', async () => {
  const token = await freshToken();
  const room = entry('Odd room');
  await world.writeKeychain(token, 'pw', [{ name: 'no id' }, 'text', room, { id: 42 }]);
  const odd = [
    'not a message',
    { id: 1, text: 'no handle' },
    { id: 2, handle: 'bob' },
    { id: 3, handle: { nested: true }, text: ['list'], timestamp: 'not a date', reactions: 'nope' },
    {
      id: 4,
      handle: 'bob',
      text: 'reactions that are not lists',
      reactions: { '👍': 'x', '😂': ['cy'] },
    },
    message('ordinary'),
  ];
  await world.writeRoom(token, room.id, room.savedPass, {
    messages: odd,
    lastActive: 1,
    theirs: { kept: true },
  });
  const page = await world.openPage(token);
  await page.evaluate(() => sessionStorage.setItem('vondrel_handle', 'ann'));
  await unlocked(page, 'pw');
  assert.deepEqual(await sidebarNames(page), ['Odd room']);
  await chooseChat(page, 'Odd room');
  await page.waitForFunction(() => document.querySelectorAll('.message-bubble').length === 5);
  assert.deepEqual(await bubbleTexts(page), [
    'no handle',
    '',
    '',
    'reactions that are not lists',
    'ordinary',
  ]);
  assert.deepEqual(
    await page.$$eval('.reaction-pill', (pills) => pills.map((p) => p.textContent)),
    ['😂 1'],
  );

  await send(page, 'mine');
  await waitForSync(page);
  const stored = (await world.readRoom(token, room.id, room.savedPass)).value;
  assert.deepEqual(
    stored.messages.slice(0, odd.length),
    odd,
    'everything the client did not understand is kept',
  );
  assert.equal(stored.messages.at(-1).text, 'mine');
  assert.deepEqual(stored.theirs, { kept: true });
  assert.deepEqual(page.watch.errors, []);
  await page.context().close();
});
