// A live room inside the real program: its listen streams go out through the
// page's own fetch (not the HTTP bridge), so the page's policy must admit the
// nodes and the nodes the program's origin. What a member in Chromium sends
// appears in the program without any action, and after every node has been
// restarted the program listens again and still follows the room.
//
// The tests run in order and build on each other: one program, one Chromium
// page and one set of nodes for the file.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { launchChromium } from '../../testkit/browser/browser.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';
import { configModule } from '../../testkit/browser/client-config.mjs';
import { derivedKeys, listenMetrics, storeFor } from '../../testkit/browser/chat-page.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';
import { pageErrors, trapPageErrors } from '../../testkit/desktop/page.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const WWW = process.env.VONDREL_WWW;
const PROGRAM_ORIGIN = 'vondrel://localhost';
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
// Upper bound for anything that includes an Argon2 derivation in a page.
const STEP_TIMEOUT_MS = 30000;

const ALICE = { account: 'alice', master: 'alice master', handle: 'alice' }; // in the program
const BOB = { account: 'bob', master: 'bob master', handle: 'bob' }; // in Chromium
const ROOM = { id: randomUUID(), name: 'Live room', savedPass: 'live room password' };

let tempDir;
let server;
let trio;
let display;
let driver;
let program;
let browser;
let context;
let page;
let pageWatch = null;

const message = storedMessage;

const roomStore = (token) => storeFor(trio.urls, token);
const roomKey = async () => (await derivedKeys(ROOM.savedPass, ROOM.id)).encKey;

async function storedRoom() {
  const outcome = await roomStore(BOB.token).load(ROOM.id, await roomKey());
  assert.equal(outcome.status, 'value');
  return outcome.value;
}

before(async () => {
  assert.ok(WWW, 'VONDREL_WWW names the staged interface files');
  tempDir = await mkdtemp(join(tmpdir(), 'vondrel-live-'));
  const overrides = {};
  server = await serveFolder(WWW, { overrides });
  trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN, server.origin] });
  const config = configModule(trio.urls);
  overrides['/js/config.js'] = config;

  // Both members have the room in their keychains; it holds one message.
  for (const user of [ALICE, BOB]) {
    user.token = await trio.token(user.account);
    const keychain = await storeFor(trio.urls, user.token).save(
      'keychain',
      [ROOM],
      (await derivedKeys(user.master, KEYCHAIN_SALT)).encKey,
    );
    assert.equal(keychain.ok, true);
  }
  const seeded = await roomStore(BOB.token).save(
    ROOM.id,
    { messages: [message('seed', BOB.handle, Date.now() - 60000)], lastActive: Date.now() },
    await roomKey(),
  );
  assert.equal(seeded.ok, true);

  display = await startDisplay();
  driver = await startWebDriver(display.env);
  program = await driver.newSession(hubWebDriverBinary, [
    '--automation',
    ...(await argsForNodes(tempDir, trio.urls)),
  ]);
  await program.waitForPageLoad();
  await trapPageErrors(program);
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

const find = (selector) => program.findElement(selector);
const shown = async (selector) => (await find(selector)).isDisplayed();
const submit = async (selector, text) => (await find(selector)).sendKeys(text + '\uE007');
const programBubbles = () =>
  program.executeScript(
    "return [...document.querySelectorAll('#messages-wrapper .message-bubble')].map((b) => b.children[1].textContent)",
  );

function untilShown(selector, what) {
  return waitFor(() => shown(selector), { what, timeoutMs: STEP_TIMEOUT_MS });
}

async function untilProgramShows(expected, what) {
  let last = [];
  try {
    await waitFor(
      async () => {
        last = await programBubbles();
        return JSON.stringify(last) === JSON.stringify(expected);
      },
      { what, timeoutMs: STEP_TIMEOUT_MS },
    );
  } catch (error) {
    error.message += ` — the program shows ${JSON.stringify(last)}`;
    throw error;
  }
}

// Waits until every node reports `count` open listen streams.
async function untilListeners(count, what) {
  let last = [];
  await waitFor(
    async () => {
      last = await Promise.all(trio.metricsUrls.map(listenMetrics));
      return last.every((m) => m.open === count);
    },
    { what: `${what} (nodes report ${JSON.stringify(last)})`, timeoutMs: STEP_TIMEOUT_MS },
  );
}

it('what the Chromium page sends appears in the program without any action', async () => {
  await untilShown('#login-modal', 'the token overlay');
  await submit('#manual-token-input', ALICE.token);
  await untilShown('#unlock-container', 'the unlock card');
  await submit('#master-password', ALICE.master);
  await untilShown('#chat-list-container .chat-list-item', 'the room in the sidebar');
  await (await find('#chat-list-container .chat-list-item')).click();
  await untilShown('#handle-container', 'the identity overlay');
  await submit('#handle-input', ALICE.handle);
  await untilShown('#chat-app', 'the room in the program');
  await untilProgramShows(['seed'], 'the stored message in the program');
  await untilListeners(1, "the program's stream on each node");

  context = await browser.newContext({ bypassCSP: true });
  page = await context.newPage();
  pageWatch = watchPage(page, 'the Chromium page');
  await page.goto(`${server.origin}/#token=${BOB.token}`);
  await page.evaluate((handle) => sessionStorage.setItem('vondrel_handle', handle), BOB.handle);
  await page.fill('#master-password', BOB.master);
  await page.press('#master-password', 'Enter');
  await page.locator('#chat-list-container .chat-list-item').click({ timeout: STEP_TIMEOUT_MS });
  await page.locator('#chat-app').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
  await untilListeners(2, "the program's and the Chromium page's streams on each node");

  await page.fill('#message-input', 'from chromium');
  await page.press('#message-input', 'Enter');
  await untilProgramShows(['seed', 'from chromium'], 'the Chromium message in the program');
  assert.deepEqual(pageWatch.errors, [], 'errors in the Chromium page');
  assert.deepEqual(await pageErrors(program), [], "errors in the program's page");
});

it("after each node is restarted the program's streams open again and still bring what others send", async () => {
  // From here on the program is the only listener.
  await context.close();
  await untilListeners(1, "the Chromium page's streams to be gone");
  for (const k of [1, 2, 3]) {
    await trio.restart(k);
    // A restarted node counts from zero: a stream open on it was opened anew.
    await waitFor(async () => (await listenMetrics(trio.metricsUrls[k - 1])).open === 1, {
      what: `the program's stream to node ${k} to open again`,
      timeoutMs: STEP_TIMEOUT_MS,
    });
  }
  await untilListeners(1, "the program's three streams, opened again");

  // Another member's message, written to the nodes the way a client saves it.
  const stored = await storedRoom();
  const reply = message('after the restarts', BOB.handle);
  const saved = await roomStore(BOB.token).save(
    ROOM.id,
    { ...stored, messages: [...stored.messages, reply], lastActive: reply.id },
    await roomKey(),
  );
  assert.equal(saved.ok, true);
  await untilProgramShows(
    ['seed', 'from chromium', 'after the restarts'],
    'the message sent after the restarts',
  );
  assert.deepEqual(await pageErrors(program), [], "errors in the program's page");
});
