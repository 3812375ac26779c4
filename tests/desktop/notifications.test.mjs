// Knowing when someone writes, inside the real program: a message from
// another member in a chat that is not open becomes a notification on the
// desktop's notification service (a test service on a private session
// bus), naming the chat and the sender, with or without the text as the
// chat's setting says; a click on it (its default action, as the service
// reports it on the bus) opens the chat; the user's own messages never
// notify. While the window is not focused, a message in the open chat puts
// the unread total in the window's title and sets its urgency hint; taking
// the focus back clears both.
//
// The cases run in order and build on each other: one display, bus,
// notification service, program and set of nodes for the file.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, it } from 'node:test';

import { derivedKeys, storeFor } from '../../testkit/browser/chat-page.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { Launched } from '../../testkit/desktop/process.mjs';
import { startSecretService } from '../../testkit/desktop/secret-service.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';
import { pageErrors, trapPageErrors } from '../../testkit/desktop/page.mjs';
import { waitForWindowOf, xprop } from '../../testkit/desktop/xwindows.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';

const run = promisify(execFile);
const PROGRAM_ORIGIN = 'vondrel://localhost';
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const PRODUCT = 'Vondrel Doruvu Hub';
const STEP_TIMEOUT_MS = 30000;
// How long a notification that should not come is waited for.
const QUIET_MS = 4000;
// The urgency flag of WM_HINTS.
const URGENCY_HINT = 1 << 8;

const ALICE = { account: 'alice', master: 'alice master', handle: 'alice' };
const BOB = { account: 'bob', handle: 'bob' };
const OPEN = { id: randomUUID(), name: 'Open room', savedPass: 'open password' };
const TEAM = { id: randomUUID(), name: 'Team', savedPass: 'team password' };

let display, secrets, service, trio, driver, program, window;

// What the notification service reported, one object per line.
const reported = () =>
  service.stdout
    .split('\n')
    .filter((line) => line.startsWith('{'))
    .map((line) => JSON.parse(line));
const notified = () => reported().filter((event) => 'notify' in event);

before(async () => {
  assert.ok(process.env.NOTIFICATION_SERVICE, 'NOTIFICATION_SERVICE names the test service');
  display = await startDisplay();
  // The private session bus (with a Secret Service on it, which the program
  // asks for a remembered token at its start).
  secrets = await startSecretService(display);
  service = new Launched(process.env.NOTIFICATION_SERVICE, [], {
    env: secrets.env,
    openInput: true,
  });
  await waitFor(() => reported().some((event) => event.ready), {
    what: 'the notification service on the bus',
    timeoutMs: STEP_TIMEOUT_MS,
  });

  trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN] });
  ALICE.token = await trio.token(ALICE.account);
  BOB.token = await trio.token(BOB.account);
  const keychain = await storeFor(trio.urls, ALICE.token).save(
    'keychain',
    [OPEN, TEAM],
    (await derivedKeys(ALICE.master, KEYCHAIN_SALT)).encKey,
  );
  assert.equal(keychain.ok, true);
  for (const room of [OPEN, TEAM]) await write(room, 'seed', ALICE.handle);

  driver = await startWebDriver(secrets.env);
  program = await driver.newSession(hubWebDriverBinary, [
    '--automation',
    ...(await argsForNodes(display.folder, trio.urls)),
  ]);
  await program.waitForPageLoad();
  await trapPageErrors(program);
  window = await waitForWindowOf(display.env, program.program.pid);
});

after(async () => {
  await driver?.stop();
  await service?.end();
  await secrets?.stop();
  await trio?.stop();
  await display?.stop();
});

// Adds a message of `handle` to a room, as another client's save does.
async function write(room, text, handle) {
  const store = storeFor(trio.urls, BOB.token);
  const { encKey } = await derivedKeys(room.savedPass, room.id);
  const stored = await store.load(room.id, encKey);
  const messages = stored.status === 'value' ? stored.value.messages : [];
  const saved = await store.save(
    room.id,
    { messages: [...messages, storedMessage(text, handle)], lastActive: Date.now() },
    encKey,
  );
  assert.equal(saved.ok, true, `"${text}" stored`);
}

const find = (selector) => program.findElement(selector);
const click = async (selector) => (await find(selector)).click();
const submit = async (selector, text) => (await find(selector)).sendKeys(text + '\uE007');
const script = (body, args) => program.executeScript(body, args);
const until = (check, what) => waitFor(check, { what, timeoutMs: STEP_TIMEOUT_MS });
const chatTitle = () => script("return document.getElementById('chat-title-display').textContent");

async function openFromSidebar(room) {
  await script(
    'const item = [...document.querySelectorAll(".chat-list-item")].find((i) => i.querySelector("h3").textContent === arguments[0]); item.click();',
    [room.name],
  );
  await until(
    async () =>
      (await chatTitle()) === room.name &&
      (await script(
        "return ['chat-app', 'handle-container'].some((id) => getComputedStyle(document.getElementById(id)).display !== 'none')",
      )),
    `"${room.name}" open`,
  );
}

async function untilNotified(count, what) {
  await until(() => notified().length === count, `${what} (service saw ${service.stdout})`);
  return notified().at(-1);
}

async function windowState() {
  const [name] = await xprop(display.env, ['-id', String(window)], '_NET_WM_NAME');
  // The hints' flags as a number (xprop spells WM_HINTS out otherwise).
  const { stdout } = await run(
    'xprop',
    ['-id', String(window), '-notype', '-f', 'WM_HINTS', '32i', ' $0\n', 'WM_HINTS'],
    { env: display.env },
  );
  const flags = Number(/WM_HINTS\s+(-?\d+)/.exec(stdout)?.[1] ?? 0);
  return { title: name, urgent: (flags & URGENCY_HINT) !== 0 };
}

it('a message from another member in a chat not open notifies with the chat and the sender; the own never', async () => {
  await until(() => find('#login-modal').then((e) => e.isDisplayed()), 'the token card');
  await submit('#manual-token-input', ALICE.token);
  await until(() => find('#unlock-container').then((e) => e.isDisplayed()), 'the unlock card');
  await submit('#master-password', ALICE.master);
  await until(
    () => script('return document.querySelectorAll(".chat-list-item").length === 2'),
    'both chats listed',
  );
  await openFromSidebar(OPEN);
  await until(() => find('#handle-container').then((e) => e.isDisplayed()), 'the name card');
  await submit('#handle-input', ALICE.handle);
  await until(() => find('#chat-app').then((e) => e.isDisplayed()), 'the room shown');

  // Both chats have been read once; the seeds notified nothing.
  await write(TEAM, 'from my phone', ALICE.handle);
  await new Promise((resolve) => setTimeout(resolve, QUIET_MS));
  assert.deepEqual(notified(), [], 'no notification for old or own messages');

  await write(TEAM, 'lunch at noon?', BOB.handle);
  const note = await untilNotified(1, "bob's message notified");
  assert.equal(note.summary, 'Team');
  assert.equal(note.body, 'bob: lunch at noon?');
  assert.ok(note.actions.includes('default'), `a default action: ${JSON.stringify(note)}`);
});

it('with text turned off the notification names only the sender; its click opens the chat', async () => {
  await openFromSidebar(TEAM);
  await click('#burger-btn');
  await click('#notify-text-btn');
  await until(
    async () =>
      (await script("return document.getElementById('notify-text-btn').textContent")) ===
      'Show Text in Notifications',
    'the setting turned',
  );
  await openFromSidebar(OPEN);

  await write(TEAM, 'the secret plan', BOB.handle);
  const note = await untilNotified(2, "bob's second message notified");
  assert.equal(note.summary, 'Team');
  assert.equal(note.body, 'New message from bob');
  assert.ok(!service.stdout.includes('secret plan'), 'the text never reached the bus');

  service.child.stdin.write(`click ${note.notify}\n`);
  await until(async () => (await chatTitle()) === TEAM.name, 'the clicked chat open');
  assert.deepEqual(await pageErrors(program), []);
});

it('unfocused, a message in the open chat puts the count in the title and sets the urgency hint; the focus clears both', async () => {
  await openFromSidebar(OPEN);
  await until(async () => (await windowState()).title === PRODUCT, 'the plain title');
  await run('xdotool', ['windowminimize', '--sync', String(window)], { env: display.env });
  await until(() => script('return !document.hasFocus()'), 'the page without the focus');

  await write(OPEN, 'are you there?', BOB.handle);
  let state;
  await until(async () => {
    state = await windowState();
    return state.title === `(1) ${PRODUCT}` && state.urgent;
  }, 'the count in the title and the urgency hint').catch((error) => {
    error.message += ` — the window shows ${JSON.stringify(state)}`;
    throw error;
  });
  await untilNotified(3, 'the open chat notified while unfocused');

  await run('xdotool', ['windowactivate', '--sync', String(window)], { env: display.env });
  await until(async () => {
    const state = await windowState();
    return state.title === PRODUCT && !state.urgent;
  }, 'title and hint cleared with the focus');
  assert.deepEqual(await pageErrors(program), []);
});
