// A node that accepts connections and never answers holds up nothing in the
// real program: with two real nodes and such a node as node 3, unlocking
// lists the chat, opening it shows its earlier message, and a sent message
// is synced and stored on the two real nodes. The same run against three
// real nodes gives the comparison; how long each step took (from the key
// press or click to what it brings, as seen from the test through WebDriver)
// is reported as a diagnostic only.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { after, before, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { derivedKeys, storeFor } from '../../testkit/browser/chat-page.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { standInNode } from '../../testkit/stand-in-node.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { Keys, startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';
import { pageErrors, trapPageErrors } from '../../testkit/desktop/page.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const PROGRAM_ORIGIN = 'vondrel://localhost';
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const EXIT_WAIT_MS = 20000;
// A page that waited for node 3 would wait until its request to node 3 is
// given up, after the record store's time limit for a read; each step is
// waited for a good deal less than that (and far longer than it takes).
const { READ_TIME_LIMIT_MS } = await import(
  pathToFileURL(join(process.env.VONDREL_WWW, 'js/record-store.js')).href
);
const STEP_TIMEOUT_MS = Math.round(READ_TIME_LIMIT_MS * 0.75);

let tempDir;
let trio;
let hungNode;
const hungNodeRequests = []; // "METHOD path" of every request node 3 took and left
let display;
let driver;

before(async () => {
  tempDir = await mkdtemp(join(tmpdir(), 'vondrel-hung-node-'));
  trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN] });
  hungNode = await standInNode((request) => {
    hungNodeRequests.push(`${request.method} ${request.url}`);
  });
  display = await startDisplay();
  driver = await startWebDriver(display.env);
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  await hungNode?.close();
  await trio?.stop();
  if (tempDir) await rm(tempDir, { recursive: true, force: true });
});

const message = (text, handle, id) => storedMessage(text, handle, id);

/**
 * A user with one chat in the keychain, the chat's room holding one earlier
 * message, both written to all three real nodes through the record store.
 */
async function userWithOneChat(account) {
  const user = {
    account,
    master: `${account} master`, // short: WebDriver types a few keys a second
    handle: account,
    token: await trio.token(account),
    chat: { id: randomUUID(), name: `${account}'s room`, savedPass: `${account} room password` },
    earlier: `earlier, for ${account}`,
  };
  const store = storeFor(trio.urls, user.token);
  const keychain = await store.save(
    'keychain',
    [user.chat],
    (await derivedKeys(user.master, KEYCHAIN_SALT)).encKey,
  );
  assert.equal(keychain.ok, true, 'the keychain is stored');
  const sent = Date.now() - 60000;
  const room = await store.save(
    user.chat.id,
    { messages: [message(user.earlier, 'someone', sent)], lastActive: sent },
    (await derivedKeys(user.chat.savedPass, user.chat.id)).encKey,
  );
  assert.equal(room.ok, true, 'the room is stored');
  return user;
}

/** Milliseconds from just before `act` until `until` gives a truthy value. */
async function timed(act, until, what) {
  const start = performance.now();
  await act();
  await waitFor(until, { what, timeoutMs: STEP_TIMEOUT_MS, intervalMs: 20 });
  return Math.round(performance.now() - start);
}

// The same steps twice, each in a program of its own: node 3 hung, then for
// comparison all three nodes real.
const runs = [
  { nodes: 'node 3 accepting connections and never answering', hung: true },
  { nodes: 'three healthy nodes', hung: false },
];

for (const { nodes, hung } of runs) {
  it(`with ${nodes} the program unlocks, opens the chat, and sends a message that is stored`, async (t) => {
    const user = await userWithOneChat(hung ? 'ann' : 'ben');
    const nodeUrls = hung ? [...trio.urls.slice(0, 2), hungNode.url] : trio.urls;
    const folder = join(tempDir, user.account);
    await mkdir(folder);
    const program = await driver.newSession(hubWebDriverBinary, [
      '--automation',
      ...(await argsForNodes(folder, nodeUrls)),
    ]);
    try {
      const find = (selector) => program.findElement(selector);
      const shown = async (selector) => (await find(selector)).isDisplayed();
      const script = (body, args) => program.executeScript(body, args);
      const bubbles = () =>
        script(
          "return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.children[1].textContent)",
        );
      const untilShown = (selector, what) =>
        waitFor(() => shown(selector), { what, timeoutMs: STEP_TIMEOUT_MS });

      await program.waitForPageLoad();
      await trapPageErrors(program);
      // The display name is known, so opening the chat goes straight to it.
      await script("sessionStorage.setItem('vondrel_handle', arguments[0]);", [user.handle]);

      await untilShown('#login-modal', 'the token overlay');
      await (await find('#manual-token-input')).sendKeys(user.token + Keys.ENTER);
      await untilShown('#unlock-container', 'the unlock card');

      // Each step types first and is timed from its last key press.
      const passwordField = await find('#master-password');
      await passwordField.sendKeys(user.master);
      const unlockMs = await timed(
        () => passwordField.sendKeys(Keys.ENTER),
        async () =>
          (
            await script(
              "return [...document.querySelectorAll('#chat-list-container .chat-list-item h3')].map((h) => h.textContent)",
            )
          )[0] === user.chat.name,
        `the chat in the list after unlocking (${nodes})`,
      );

      const item = await find('#chat-list-container .chat-list-item');
      const openMs = await timed(
        () => item.click(),
        async () => (await shown('#chat-app')) && (await bubbles()).includes(user.earlier),
        `the earlier message in the opened chat (${nodes})`,
      );

      await script(`
        const line = document.getElementById('sync-status');
        const seen = window.__testSyncSeen = [];
        new MutationObserver(() => seen.push(line.textContent))
          .observe(line, { childList: true, characterData: true, subtree: true });`);
      const text = `hi from ${user.account}`;
      const input = await find('#message-input');
      await input.sendKeys(text);
      const sendMs = await timed(
        () => input.sendKeys(Keys.ENTER),
        async () => {
          const seen = await script('return window.__testSyncSeen');
          return seen.includes('Saving...') && seen.at(-1) === 'Synced';
        },
        `the sync line to go from "Saving..." to "Synced" (${nodes})`,
      );
      assert.deepEqual(await bubbles(), [user.earlier, text]);

      if (hung) {
        // The program did ask node 3 (which holds every request it takes)
        // to read; a node that never answered a read is not written over,
        // so the save went to the two real nodes alone.
        const wanted = [
          'GET /api/getcurrent?recordId=keychain',
          `GET /api/getcurrent?recordId=${user.chat.id}`,
        ];
        await waitFor(() => wanted.every((line) => hungNodeRequests.includes(line)), {
          what: `node 3 to be asked ${wanted.join(', ')}`,
        }).catch((error) => {
          error.message += `; it was asked ${hungNodeRequests.join(', ')}`;
          throw error;
        });
        assert.ok(
          !hungNodeRequests.includes(`POST /api/hereyouare?recordId=${user.chat.id}`),
          'no store sent to a node whose version of the room is not known',
        );
      }

      // Read back from the nodes the program used: with node 3 hung, the two real ones.
      const stored = await storeFor(nodeUrls, user.token).load(
        user.chat.id,
        (await derivedKeys(user.chat.savedPass, user.chat.id)).encKey,
      );
      assert.equal(stored.status, 'value', `the room as stored (${nodes})`);
      assert.deepEqual(
        stored.value.messages.map((m) => [m.handle, m.text]),
        [
          ['someone', user.earlier],
          [user.handle, text],
        ],
      );
      assert.deepEqual(await pageErrors(program), [], 'errors in the page');
      t.diagnostic(
        `${nodes}: unlock ${unlockMs} ms, open ${openMs} ms, send ${sendMs} ms ` +
          '(key press or click to the result, seen from the test)',
      );
    } finally {
      await program.delete().catch(() => {});
    }
    assert.ok(
      await program.program.waitForExit(EXIT_WAIT_MS),
      `the program ends with its session (${nodes})`,
    );
  });
}
