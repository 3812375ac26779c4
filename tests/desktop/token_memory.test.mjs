// The access token remembered on this computer: the program's token card
// offers "Remember on this computer"; when chosen, the host keeps the token
// in the desktop's secret store (here gnome-keyring's Secret Service on a
// private session bus), the next start goes straight to the unlock card,
// and the chat menu's "Forget access token" removes it again. After every
// step no file under the private home and XDG folders holds the token.
//
// The cases run in order and build on each other: one display, one secret
// store and one set of nodes for the whole file, a fresh program per start.

import assert from 'node:assert/strict';
import { readdir, readFile, lstat } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { launchChromium } from '../../testkit/browser/browser.mjs';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startSecretService } from '../../testkit/desktop/secret-service.mjs';
import {
  TOKEN_CARD,
  UNLOCK_CARD,
  forgetOffered as offersForgetting,
  startScreen as readStartScreen,
} from '../../testkit/desktop/start-screen.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';
import { Keys, startWebDriver } from '../../testkit/desktop/webdriver.mjs';

const WWW = process.env.VONDREL_WWW;
// Upper bound for anything that includes an Argon2 derivation in a page.
const STEP_TIMEOUT_MS = 30000;
const MASTER = 'token memory master password';

let display;
let secrets;
let trio;
let driver;
let programArgs;
let program; // the WebDriver session on the program that runs now
let token; // the access token, as the user enters it

before(async () => {
  assert.ok(WWW, 'VONDREL_WWW names the staged interface files');
  display = await startDisplay();
  // No secret store, no test: a failure to start one fails the file.
  secrets = await startSecretService(display);
  trio = await NodeTrio.start();
  token = await trio.token('keeper');
  programArgs = ['--automation', ...(await argsForNodes(display.folder, trio.urls))];
  driver = await startWebDriver(secrets.env);
});

after(async () => {
  await driver?.stop();
  await secrets?.stop();
  await trio?.stop();
  await display?.stop();
});

// Ends the program that runs (if any) and starts a fresh one.
async function restartProgram() {
  if (program) {
    const previous = program;
    program = null;
    await previous.delete();
    assert.ok(await previous.program.waitForExit(20000), 'the program ends with its session');
  }
  program = await driver.newSession(hubWebDriverBinary, programArgs);
  await program.waitForPageLoad();
}

const find = (selector) => program.findElement(selector);
const click = async (selector) => (await find(selector)).click();
const type = async (selector, text) => (await find(selector)).sendKeys(text);
const submit = (selector, text) => type(selector, text + Keys.ENTER);
const shown = async (selector) => (await find(selector)).isDisplayed();
const script = (body, args) => program.executeScript(body, args);

function untilShown(selector, what, timeoutMs = STEP_TIMEOUT_MS) {
  return waitFor(() => shown(selector), { what, timeoutMs });
}

// Reads every regular file under the display's folder (private HOME, XDG
// data, config, cache, state and runtime folders, the keyring among them):
// {read: their paths, holding: those that hold the entered token or any one
// node's token}.
async function searchForTheToken() {
  const needles = [token, ...token.split('~')].map((text) => Buffer.from(text));
  const read = [];
  const holding = [];
  async function walk(folder) {
    for (const entry of await readdir(folder).catch(() => [])) {
      const path = join(folder, entry);
      const info = await lstat(path).catch(() => null); // a file removed meanwhile
      if (info?.isDirectory()) await walk(path);
      else if (info?.isFile()) {
        const bytes = await readFile(path).catch(() => null);
        if (!bytes) continue;
        read.push(path);
        if (needles.some((needle) => bytes.includes(needle))) holding.push(path);
      }
    }
  }
  await walk(display.folder);
  return { read, holding };
}

async function assertNoFileHoldsTheToken(when) {
  const { read, holding } = await searchForTheToken();
  assert.ok(
    read.some((path) => path.endsWith(join('keyrings', 'login.keyring'))),
    `the search reads the keyring's file too (${read.length} files read)`,
  );
  assert.deepEqual(holding, [], `files holding the token ${when}`);
}

const forgetOffered = () => offersForgetting(program);
const startScreen = (timeoutMs) => readStartScreen(program, timeoutMs);

it('the web app in a browser shows no remember choice and no forget item', async () => {
  const server = await serveFolder(WWW);
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/`);
    await page.locator('#login-modal').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    assert.equal(await page.locator('#remember-token-choice').isVisible(), false);
    assert.equal(
      await page.locator('#forget-token-btn').evaluate((item) => item.style.display),
      'none',
    );
    // The token is taken as before.
    await page.locator('#manual-token-input').fill(token);
    await page.locator('#manual-token-input').press('Enter');
    await page.locator('#unlock-container').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
  } finally {
    await browser.close();
    await server.close();
  }
});

it('without the choice nothing is kept: the next start asks for the token again', async () => {
  await restartProgram();
  assert.deepEqual(await startScreen(), TOKEN_CARD, 'the first start asks, offering to remember');
  await submit('#manual-token-input', token);
  await untilShown('#unlock-container', 'the unlock card after the token');
  assert.equal(await forgetOffered(), false, 'nothing remembered, nothing to forget');

  await restartProgram();
  assert.deepEqual(await startScreen(), TOKEN_CARD);
  await assertNoFileHoldsTheToken('after a start without the choice');
});

// Creates a chat in the unlocked program and enters it.
async function createChat(name) {
  await click('#open-create-modal-btn');
  await untilShown('#create-modal', 'the create dialog');
  await type('#new-chat-subject', name);
  await submit('#new-chat-password', `${name} password`);
  await untilShown('#handle-container', 'the identity overlay');
  await submit('#handle-input', 'keeper');
  await untilShown('#chat-app', 'the chat app');
}

// The names in the sidebar's chat list.
const chatNames = () =>
  script(
    "return [...document.querySelectorAll('#chat-list-container .chat-list-item h3')].map((h) => h.textContent)",
  );

it('with the choice the next start goes straight to the unlock card, and the token unlocks', async () => {
  // The program from the case before shows the token card.
  await click('#remember-token-input');
  await submit('#manual-token-input', token);
  await untilShown('#unlock-container', 'the unlock card after the token');
  await waitFor(forgetOffered, { what: 'the host to report the token remembered' });
  await submit('#master-password', MASTER);
  await untilShown('#empty-state', 'the empty state after unlocking');
  await createChat('Token room');
  await assertNoFileHoldsTheToken('after remembering');

  await restartProgram();
  assert.deepEqual(await startScreen(), UNLOCK_CARD, 'the remembered token is taken at the start');
  assert.equal(await forgetOffered(), true);
  // Only the right token reads the keychain: the nodes refuse any other.
  await submit('#master-password', MASTER);
  await waitFor(async () => (await chatNames()).includes('Token room'), {
    what: 'the keychain read with the remembered token to list the chat',
    timeoutMs: STEP_TIMEOUT_MS,
  });
  await assertNoFileHoldsTheToken('after a start with the remembered token');
});

it('"Forget access token" in the chat menu removes it: the next start asks again', async () => {
  // The program from the case before is unlocked; its chat brings the chat menu.
  await click('#chat-list-container .chat-list-item');
  await waitFor(async () => (await shown('#chat-app')) || (await shown('#handle-container')), {
    what: 'the chat to open',
    timeoutMs: STEP_TIMEOUT_MS,
  });
  if (await shown('#handle-container')) await submit('#handle-input', 'keeper');
  await untilShown('#chat-app', 'the chat app');

  await click('#burger-btn');
  await untilShown('#forget-token-btn', 'the forget item in the chat menu');
  await click('#forget-token-btn');
  await waitFor(async () => !(await forgetOffered()), {
    what: 'the host to report the token forgotten',
  });
  assert.equal(await shown('#chat-app'), true, 'the open session goes on');

  await restartProgram();
  assert.deepEqual(await startScreen(), TOKEN_CARD);
  await assertNoFileHoldsTheToken('after forgetting');
});
