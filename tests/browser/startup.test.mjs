// Session start in an ordinary browser: the token from the start URL or the
// token overlay, the join invitation, the display name, and a start-up free
// of errors. The session's token is observed as the page uses it: on the
// requests to the build's node origins, which the test answers itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { pathToFileURL } from 'node:url';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';

const WWW = process.env.VONDREL_WWW;
const WAIT_MS = 30_000;
let server, browser, NODES;
const overrides = {};

before(async () => {
  ({ NODES } = await import(pathToFileURL(path.join(WWW, 'js/config.js')).href));
  server = await serveFolder(WWW, { overrides });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Chromium asks for the icon, which the page does not have.
const isFaviconMiss = (url) => new URL(url, 'http://x').pathname === '/favicon.ico';

// Opens `address` with the build's node origins answered by the test: each
// node keeps what is stored on it in `held` (origin + record id → body) and
// answers `{}` for anything else. `before(page)` runs before the page loads.
async function open(address, { before: prepare } = {}) {
  const page = await browser.newPage();
  const seen = { console: [], pageErrors: [], failedResponses: [], nodeRequests: [] };
  page.on('console', (message) =>
    seen.console.push({
      type: message.type(),
      text: message.text(),
      url: message.location().url ?? '',
    }),
  );
  page.on('pageerror', (error) => seen.pageErrors.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400 && !isFaviconMiss(response.url())) {
      seen.failedResponses.push(`${response.status()} ${response.url()}`);
    }
  });
  const held = new Map();
  for (const node of NODES) {
    await page.route(`${node.url}/**`, async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const key = `${url.origin} ${url.searchParams.get('recordId')}`;
      seen.nodeRequests.push({
        method: request.method(),
        url: request.url(),
        authorization: (await request.allHeaders()).authorization,
      });
      if (request.method() === 'POST') held.set(key, request.postData());
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        headers: { 'Access-Control-Allow-Origin': server.origin },
        body: request.method() === 'GET' ? (held.get(key) ?? '{}') : '{"ok":true}',
      });
    });
  }
  if (prepare) await prepare(page);
  await page.goto(`${server.origin}${address}`);
  return { page, seen };
}

// Console errors (but the icon's), page errors and failed loads seen so far.
function problems(seen) {
  return [
    ...seen.console
      .filter((e) => e.type === 'error' && !isFaviconMiss(e.url || 'http://x/'))
      .map((e) => `console error: ${e.text} (${e.url})`),
    ...seen.pageErrors.map((message) => `page error: ${message}`),
    ...seen.failedResponses.map((line) => `failed load: ${line}`),
  ];
}

const display = (page, id) =>
  page.evaluate((id) => getComputedStyle(document.getElementById(id)).display, id);

async function waitUntil(page, predicate, arg, what) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: WAIT_MS });
  } catch (error) {
    throw new Error(
      `${what} did not happen within ${WAIT_MS} ms (${error.message.split('\n')[0]})`,
    );
  }
}

const waitShown = (page, id, what) =>
  waitUntil(
    page,
    (id) => getComputedStyle(document.getElementById(id)).display !== 'none',
    id,
    what,
  );

// Unlocks with some password through the unlock card; `hidden` submits the
// card's form although the token overlay covers it.
async function unlock(page, { hidden = false } = {}) {
  if (hidden) {
    await page.evaluate(() => {
      document.getElementById('master-password').value = 'any password';
      document.getElementById('unlock-form').requestSubmit();
    });
  } else {
    await page.fill('#master-password', 'any password');
    await page.press('#master-password', 'Enter');
  }
  await waitShown(page, 'empty-state', 'the unlock to finish (the empty state showing)');
}

// The keychain reads an unlock sends: one per node, each with the token.
const keychainReads = (token) =>
  NODES.map((node) => ({
    method: 'GET',
    url: `${node.url}/api/getcurrent?recordId=keychain`,
    authorization: `Bearer ${token}`,
  }));
const byUrl = (requests) => [...requests].sort((a, b) => a.url.localeCompare(b.url));

const START_URLS = [
  { address: '/#token=abc123&other=1', token: 'abc123&other=1', path: '/' },
  { address: '/index.html?x=1#token=only', token: 'only', path: '/index.html' },
  { address: '/#lead-token=first-token=second', token: 'first-', path: '/' },
  { address: '/#token=', token: '', path: '/' },
  { address: '/#token=%20spaced', token: '%20spaced', path: '/' },
];

test('a token in the start URL is taken and the address reduced to its path', async () => {
  for (const { address, token, path: expectedPath } of START_URLS) {
    const { page, seen } = await open(address);
    assert.equal(
      await page.evaluate(() => location.href),
      `${server.origin}${expectedPath}`,
      address,
    );
    assert.equal(await page.textContent('#connection-status'), 'Connected', address);
    assert.equal(await display(page, 'unlock-container'), 'flex', address);
    assert.equal(await display(page, 'login-modal'), 'none', address);
    assert.ok(
      seen.console.some((e) => e.type === 'log' && e.text === 'Vondrel Desktop Loaded'),
      address,
    );
    assert.deepEqual(seen.nodeRequests, [], `${address}: nothing asked before the unlock`);
    await unlock(page);
    // An empty token is no token: nothing is asked.
    assert.deepEqual(byUrl(seen.nodeRequests), token === '' ? [] : keychainReads(token), address);
    assert.deepEqual(problems(seen), [], address);
    await page.close();
  }
});

test('without a token the token overlay replaces the unlock card', async () => {
  const { page, seen } = await open('/?join=');
  assert.equal(await display(page, 'login-modal'), 'flex');
  assert.equal(await display(page, 'unlock-container'), 'none');
  assert.equal(await page.textContent('#connection-status'), 'Connecting...');
  // Outside the host: no platform class.
  assert.equal(await page.evaluate(() => document.body.className), '');
  await unlock(page, { hidden: true });
  assert.deepEqual(seen.nodeRequests, [], 'no node is asked without a token');
  assert.equal(await display(page, 'login-modal'), 'flex');
  await page.close();
});

// Counts the page's Argon2 hashes: the script's global is caught as it is
// set and handed on with a counting hash.
function countArgon2Hashes() {
  let wrapped;
  window.argon2Hashes = 0;
  Object.defineProperty(window, 'argon2', {
    configurable: true,
    get: () => wrapped,
    set: (argon2) => {
      wrapped = {
        ...argon2,
        hash: (...args) => {
          window.argon2Hashes += 1;
          return argon2.hash(...args);
        },
      };
    },
  });
}

test("the Argon2 warm-up waits for the token card's token, then runs once", async () => {
  const { page } = await open('/', { before: (page) => page.addInitScript(countArgon2Hashes) });
  // Longer than the idle callback may be held back.
  await page.waitForTimeout(3000);
  assert.equal(await page.evaluate(() => window.argon2Hashes), 0, 'no warm-up on the token card');
  await page.fill('#manual-token-input', 't'.repeat(30));
  await page.press('#manual-token-input', 'Enter');
  await waitUntil(page, () => window.argon2Hashes === 1, null, 'the warm-up');
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.argon2Hashes), 1, 'one warm-up');
  await page.close();
});

const MANUAL_TOKENS = [
  { typed: 'a'.repeat(20), accepted: null },
  { typed: 'a'.repeat(21), accepted: 'a'.repeat(21) },
  { typed: `   ${'b'.repeat(21)}\t`, accepted: 'b'.repeat(21) },
  { typed: `https://chat.example/app#token=${'c'.repeat(24)}`, accepted: 'c'.repeat(24) },
  { typed: `  token= ${'d'.repeat(20)}  `, accepted: ` ${'d'.repeat(20)}` },
  { typed: `token=${'e'.repeat(20)}`, accepted: null },
  { typed: `token=${'f'.repeat(22)}token=zzz`, accepted: 'f'.repeat(22) },
];

test('the token overlay accepts tokens longer than 20 characters', async () => {
  for (const { typed, accepted } of MANUAL_TOKENS) {
    const what = JSON.stringify(typed);
    const { page, seen } = await open('/');
    await page.fill('#manual-token-input', typed);
    await page.press('#manual-token-input', 'Enter');
    assert.equal(await page.evaluate(() => location.pathname), '/', `${what}: no form navigation`);
    if (accepted === null) {
      assert.equal(await display(page, 'login-modal'), 'flex', what);
      assert.equal(await page.inputValue('#manual-token-input'), typed, what);
      assert.equal(await page.textContent('#connection-status'), 'Connecting...', what);
      await unlock(page, { hidden: true });
      assert.deepEqual(seen.nodeRequests, [], `${what}: no token taken, no node asked`);
      assert.equal(await display(page, 'login-modal'), 'flex', what);
    } else {
      assert.equal(await display(page, 'login-modal'), 'none', what);
      assert.equal(await display(page, 'unlock-container'), 'flex', what);
      assert.equal(await page.textContent('#connection-status'), 'Connected', what);
      await unlock(page);
      assert.deepEqual(byUrl(seen.nodeRequests), keychainReads(accepted), what);
    }
    await page.close();
  }
});

const JOIN_URLS = [
  { address: '/?join=abc-123', value: 'abc-123' },
  { address: '/?join=a%20b+c%26d', value: 'a b c&d' },
  { address: '/?join=', value: '' },
  { address: '/?other=1', value: '' },
  // Read before the address is reduced: an invitation beside a token is kept.
  { address: '/?join=room-42#token=' + 't'.repeat(30), value: 'room-42' },
];

test('the join parameter pre-fills the join dialog without opening it', async () => {
  for (const { address, value } of JOIN_URLS) {
    const { page } = await open(address);
    assert.equal(await page.inputValue('#join-id-input'), value, address);
    assert.equal(await display(page, 'join-modal'), 'none', address);
    await page.close();
  }
});

test('the display name: asked once, trimmed, "Guest" for blanks, kept across reloads', async () => {
  const { page, seen } = await open(`/#token=${'t'.repeat(30)}`);
  const storedName = () => page.evaluate(() => sessionStorage.getItem('vondrel_handle'));
  const enterName = async (typed) => {
    await page.fill('#handle-input', typed);
    await page.press('#handle-input', 'Enter');
  };
  const bubbles = () =>
    page.$$eval('.message-bubble', (list) =>
      list.map((bubble) => [
        bubble.querySelector('.message-meta').textContent,
        bubble.classList.contains('sent') ? 'sent' : 'received',
      ]),
    );
  const send = async (text, count) => {
    await page.fill('#message-input', text);
    await page.press('#message-input', 'Enter');
    await waitUntil(
      page,
      (count) => document.querySelectorAll('.message-bubble').length === count,
      count,
      `message ${JSON.stringify(text)} to show`,
    );
    await waitUntil(
      page,
      () => document.getElementById('sync-status').textContent === 'Synced',
      undefined,
      `message ${JSON.stringify(text)} to be saved`,
    );
  };

  await unlock(page);
  await page.click('#open-create-modal-btn');
  await page.fill('#new-chat-subject', 'Names');
  await page.fill('#new-chat-password', 'room password');
  await page.press('#new-chat-password', 'Enter');
  await waitShown(page, 'handle-container', 'the display name question on first opening a chat');
  await enterName('   \t ');
  assert.equal(await storedName(), 'Guest');
  assert.equal(await display(page, 'handle-container'), 'none');
  assert.equal(await display(page, 'chat-app'), 'flex');
  await send('first', 1);
  assert.deepEqual(await bubbles(), [['Guest', 'sent']]);

  // A new name: the earlier message is now someone else's.
  await page.evaluate(() => {
    document.getElementById('handle-container').style.display = 'flex';
  });
  await enterName('  Ada Lovelace ');
  assert.equal(await storedName(), 'Ada Lovelace');
  await send('second', 2);
  assert.deepEqual(await bubbles(), [
    ['Guest', 'received'],
    ['Ada Lovelace', 'sent'],
  ]);

  // After a reload the name is kept, and opening the chat does not ask again.
  await page.reload();
  assert.equal(await storedName(), 'Ada Lovelace');
  await page.fill('#manual-token-input', 't'.repeat(30));
  await page.press('#manual-token-input', 'Enter');
  await unlock(page);
  await page.click('.chat-list-item');
  await waitShown(page, 'chat-app', 'the chat to open after the reload');
  assert.equal(await display(page, 'handle-container'), 'none');
  await waitUntil(
    page,
    () => document.querySelectorAll('.message-bubble').length === 2,
    undefined,
    'the stored messages to show after the reload',
  );
  assert.deepEqual(await bubbles(), [
    ['Guest', 'received'],
    ['Ada Lovelace', 'sent'],
  ]);
  assert.deepEqual(problems(seen), []);
  await page.close();
});

test('status lines: errors in the danger colour, which the next plain status clears', async () => {
  const { page, seen } = await open('/');
  const lines = () =>
    page.evaluate(() =>
      ['unlock-message', 'sync-status'].map((id) => {
        const element = document.getElementById(id);
        return [element.textContent, element.style.color];
      }),
    );
  const logToUI = (...args) =>
    page.evaluate(async (args) => {
      const { logToUI } = await import('/js/ui/status.js');
      logToUI(...args);
    }, args);
  await logToUI('Incorrect Password.', true);
  assert.deepEqual(await lines(), [
    ['Incorrect Password.', 'var(--danger-color)'],
    ['Incorrect Password.', 'var(--danger-color)'],
  ]);
  await logToUI('Decrypting...');
  assert.deepEqual(await lines(), [
    ['Decrypting...', 'var(--secondary-color)'],
    ['Decrypting...', ''],
  ]);
  const uiLines = seen.console
    .filter((e) => e.text.startsWith('UI: '))
    .map((e) => [e.type, e.text]);
  assert.deepEqual(uiLines, [
    ['error', 'UI: Incorrect Password.'],
    ['info', 'UI: Decrypting...'],
  ]);
  await page.close();
});

test('the node list and limits come from the build', async () => {
  const { page } = await open('/');
  const config = await page.evaluate(async () => {
    const { NODES, INACTIVITY_LIMIT_MS } = await import('/js/config.js');
    return { NODES, INACTIVITY_LIMIT_MS };
  });
  assert.equal(config.NODES.length, 3);
  assert.deepEqual(
    config.NODES.map((n) => n.name),
    ['Node 1', 'Node 2', 'Node 3'],
  );
  for (const node of config.NODES) assert.match(node.url, /^https?:\/\/[^/]+$/);
  assert.equal(config.INACTIVITY_LIMIT_MS, 30 * 60 * 1000);
  await page.close();
});

// The intact build starts clean; a module the page cannot load (missing, or
// answered with the main page as a fallback server would) must show up.
async function serveMainWithTypo() {
  const main = await readFile(path.join(WWW, 'js/main.js'), 'utf8');
  assert.ok(main.includes("'./ui/status.js'"), 'main.js imports ./ui/status.js');
  overrides['/js/main.js'] = main.replace("'./ui/status.js'", "'./ui/statuz.js'");
}

const START_UP_CASES = [
  { name: 'the build as staged', clean: true },
  { name: 'an import path that does not exist', clean: false, before: serveMainWithTypo },
  {
    name: 'an import answered with the main page',
    clean: false,
    before: async (page) => {
      await serveMainWithTypo();
      const html = await readFile(path.join(WWW, 'index.html'), 'utf8');
      await page.route('**/js/ui/statuz.js', (route) =>
        route.fulfill({ status: 200, contentType: 'text/html', body: html }),
      );
    },
  },
];

test('the start-up gives no console error and no page error', async () => {
  for (const { name, clean, before: prepare } of START_UP_CASES) {
    try {
      const { page, seen } = await open(`/#token=${'t'.repeat(30)}`, { before: prepare });
      const started = seen.console.some(
        (e) => e.type === 'log' && e.text === 'Vondrel Desktop Loaded',
      );
      if (clean) {
        assert.deepEqual(problems(seen), [], name);
        assert.ok(started, `${name}: the page's start ran`);
      } else {
        assert.notDeepEqual(problems(seen), [], `${name}: the broken module graph is reported`);
        assert.equal(started, false, name);
      }
      await page.close();
    } finally {
      delete overrides['/js/main.js'];
    }
  }
});
