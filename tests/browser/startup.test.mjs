// Session start in an ordinary browser: the token from the start URL or the
// token overlay, the join invitation, the display name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { serveFolder } from './harness/static-server.mjs';
import { launchChromium, recordConsole } from './harness/browser.mjs';
import { exposeClientCore } from './harness/client-core.mjs';

const WWW = process.env.VONDREL_WWW;
let server, browser;

before(async () => {
  server = await serveFolder(WWW);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(address) {
  const page = await browser.newPage();
  const consoleEntries = recordConsole(page);
  await exposeClientCore(page, path.join(WWW, 'js/main.js'));
  await page.goto(`${server.origin}${address}`);
  await page.waitForFunction(() => globalThis.__client !== undefined);
  return { page, consoleEntries };
}

const display = (page, id) => page.evaluate((id) => getComputedStyle(document.getElementById(id)).display, id);

const START_URLS = [
  { address: '/#token=abc123&other=1', token: 'abc123&other=1', path: '/' },
  { address: '/index.html?x=1#token=only', token: 'only', path: '/index.html' },
  { address: '/#lead-token=first-token=second', token: 'first-', path: '/' },
  { address: '/#token=', token: '', path: '/' },
  { address: '/#token=%20spaced', token: '%20spaced', path: '/' },
];

test('a token in the start URL is taken and the address reduced to its path', async () => {
  for (const { address, token, path: expectedPath } of START_URLS) {
    const { page, consoleEntries } = await open(address);
    assert.equal(await page.evaluate(() => __client.authToken), token, address);
    assert.equal(await page.evaluate(() => location.href), `${server.origin}${expectedPath}`, address);
    assert.equal(await page.textContent('#connection-status'), 'Connected', address);
    assert.equal(await display(page, 'unlock-container'), 'flex', address);
    assert.equal(await display(page, 'login-modal'), 'none', address);
    assert.ok(consoleEntries.some((e) => e.type === 'log' && e.text === 'Vondrel Desktop Loaded'));
    await page.close();
  }
});

test('without a token the token overlay replaces the unlock card', async () => {
  const { page } = await open('/?join=');
  assert.equal(await page.evaluate(() => __client.authToken), null);
  assert.equal(await display(page, 'login-modal'), 'flex');
  assert.equal(await display(page, 'unlock-container'), 'none');
  assert.equal(await page.textContent('#connection-status'), 'Connecting...');
  // Outside the host: no platform class.
  assert.equal(await page.evaluate(() => document.body.className), '');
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
    const { page } = await open('/');
    await page.fill('#manual-token-input', typed);
    await page.press('#manual-token-input', 'Enter');
    assert.equal(await page.evaluate(() => __client.authToken), accepted, JSON.stringify(typed));
    if (accepted === null) {
      assert.equal(await display(page, 'login-modal'), 'flex');
      assert.equal(await page.inputValue('#manual-token-input'), typed);
      assert.equal(await page.textContent('#connection-status'), 'Connecting...');
    } else {
      assert.equal(await display(page, 'login-modal'), 'none');
      assert.equal(await display(page, 'unlock-container'), 'flex');
      assert.equal(await page.textContent('#connection-status'), 'Connected');
    }
    assert.equal(await page.evaluate(() => location.pathname), '/', 'no form navigation');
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

test('the display name: trimmed, "Guest" for blanks, kept across reloads', async () => {
  const { page } = await open('/');
  const enterName = async (typed) => {
    await page.evaluate(() => { document.getElementById('handle-container').style.display = 'flex'; });
    await page.fill('#handle-input', typed);
    await page.press('#handle-input', 'Enter');
  };
  await enterName('   \t ');
  assert.equal(await page.evaluate(() => __client.userHandle), 'Guest');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vondrel_handle')), 'Guest');
  assert.equal(await display(page, 'handle-container'), 'none');
  assert.equal(await display(page, 'chat-app'), 'flex');

  await enterName('  Ada Lovelace ');
  assert.equal(await page.evaluate(() => __client.userHandle), 'Ada Lovelace');

  await page.reload();
  await page.waitForFunction(() => globalThis.__client !== undefined);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vondrel_handle')), 'Ada Lovelace');
  await page.close();
});

test('status lines: errors in the danger colour, which the next plain status clears', async () => {
  const { page } = await open('/');
  const lines = () => page.evaluate(() => ['unlock-message', 'sync-status'].map((id) => {
    const element = document.getElementById(id);
    return [element.textContent, element.style.color];
  }));
  await page.evaluate(() => __client.logToUI('Incorrect Password.', true));
  assert.deepEqual(await lines(), [['Incorrect Password.', 'var(--danger-color)'],
                                   ['Incorrect Password.', 'var(--danger-color)']]);
  await page.evaluate(() => __client.logToUI('Decrypting...'));
  assert.deepEqual(await lines(), [['Decrypting...', 'var(--secondary-color)'], ['Decrypting...', '']]);
  await page.close();
});

test('the node list and limits come from the build', async () => {
  const { page } = await open('/');
  const nodes = await page.evaluate(() => __client.NODES);
  assert.equal(nodes.length, 3);
  assert.deepEqual(nodes.map((n) => n.name), ['Node 1', 'Node 2', 'Node 3']);
  for (const node of nodes) assert.match(node.url, /^https?:\/\/[^/]+$/);
  assert.equal(await page.evaluate(() => __client.INACTIVITY_LIMIT_MS), 30 * 60 * 1000);
  await page.close();
});
