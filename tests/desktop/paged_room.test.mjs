// A room whose history is in many sealed pages, inside the real program:
// opening shows the newest messages, and scrolling back reads page after
// page through the HTTP bridge until the room's first message is shown.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { derivedKeys, storeFor } from '../../testkit/browser/chat-page.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { putRoom } from '../../testkit/paged-room.mjs';
import { roomRecord } from '../../testkit/room-generator.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { inPage, pageErrors, trapPageErrors } from '../../testkit/desktop/page.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';

const PROGRAM_ORIGIN = 'vondrel://localhost';
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const STEP_TIMEOUT_MS = 30000;
const USER = { account: 'alice', master: 'alice master', handle: 'alice' };
const ROOM = { id: randomUUID(), name: 'Long history', savedPass: 'long history password' };
const MESSAGES = 1500;

let tempDir, trio, display, driver, program, record, stored;

before(async () => {
  tempDir = await mkdtemp(join(tmpdir(), 'vondrel-paged-'));
  trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN] });
  USER.token = await trio.token(USER.account);
  const keychain = await storeFor(trio.urls, USER.token).save(
    'keychain',
    [ROOM],
    (await derivedKeys(USER.master, KEYCHAIN_SALT)).encKey,
  );
  assert.equal(keychain.ok, true);
  const keys = await derivedKeys(ROOM.savedPass, ROOM.id);
  record = await roomRecord({
    count: MESSAGES,
    seed: 3,
    sigKey: keys.sigKey,
    spacingMs: [1000, 5000],
  });
  stored = await putRoom({
    urls: trio.urls,
    token: USER.token,
    chatId: ROOM.id,
    keys,
    messages: record.messages,
  });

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

const find = (selector) => program.findElement(selector);
const submit = async (selector, text) => (await find(selector)).sendKeys(text + '\uE007');
const untilShown = (selector, what) =>
  waitFor(async () => (await find(selector)).isDisplayed(), { what, timeoutMs: STEP_TIMEOUT_MS });

// One step of a user scrolling to the top: the list after it.
const scrollUp = () =>
  inPage(
    program,
    `const view = document.getElementById('chat-messages-container');
     const list = document.getElementById('messages-wrapper');
     view.scrollTop = 0;
     await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
     return {
       complete: list.dataset.complete === 'true',
       top: view.scrollTop,
       first: list.firstElementChild?.children[1]?.textContent ?? null,
       bubbles: list.children.length,
     };`,
  );

it('scrolling back in the program reads the pages and reaches the first message', async () => {
  assert.ok(stored.entries.length >= 8, `the room has ${stored.entries.length} pages`);
  await untilShown('#login-modal', 'the token overlay');
  await submit('#manual-token-input', USER.token);
  await untilShown('#unlock-container', 'the unlock card');
  await submit('#master-password', USER.master);
  await untilShown('#chat-list-container .chat-list-item', 'the room in the sidebar');
  await (await find('#chat-list-container .chat-list-item')).click();
  await untilShown('#handle-container', 'the identity overlay');
  await submit('#handle-input', USER.handle);
  await untilShown('#chat-app', 'the room in the program');

  const newest = record.messages.at(-1).text;
  await waitFor(
    async () =>
      (await program.executeScript(
        "return document.getElementById('messages-wrapper').lastElementChild?.children[1]?.textContent",
      )) === newest,
    { what: 'the newest message shown', timeoutMs: STEP_TIMEOUT_MS },
  );

  let last = null;
  let steps = 0;
  await waitFor(
    async () => {
      last = await scrollUp();
      steps += 1;
      assert.ok(last.bubbles <= 300, `the list holds ${last.bubbles} bubbles`);
      return last.complete && last.top === 0 && last.first === record.messages[0].text;
    },
    { what: 'the first message shown', timeoutMs: 120000, intervalMs: 50 },
  );
  assert.ok(steps > stored.entries.length, `${steps} steps to the top`);
  assert.deepEqual(await pageErrors(program), [], "errors in the program's page");
});
