// The record store in Chromium against three real storage nodes: how a record
// is cut and spread, what a load makes of missing, empty, foreign or mixed
// parts, and that overlapping saves leave one version on every node.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { serveFolder } from './harness/static-server.mjs';
import { CHROMIUM_ARGS, recordConsole } from './harness/browser.mjs';
import { exposeClientCore } from './harness/client-core.mjs';
import { chromium } from 'playwright-core';
import { TempDir, createSecret, issueToken, NodeProcess } from '../node/harness/node.mjs';

const WWW = process.env.VONDREL_WWW;
const PASSWORD = 'room password';
const SALT = '7d3f9a2e-1c4b-4e8d-a6f5-0b9c8d7e6f5a';

let server, browser, context, dir, secret, token, nodes = [];
let closedPort; // a loopback port nothing listens on

before(async () => {
  server = await serveFolder(WWW);
  dir = await TempDir.create();
  secret = await createSecret(dir.path);
  token = await issueToken(secret, 'alice');
  for (let k = 1; k <= 3; k++) {
    nodes.push(await NodeProcess.start({ dataDir: dir.join(`n${k}`), secretFile: secret, allowOrigins: [server.origin] }));
  }
  const probe = await NodeProcess.start({ dataDir: dir.join('probe'), secretFile: secret });
  closedPort = probe.port;
  await probe.stop();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  // The page's policy admits the build's node origins; these tests point the
  // client at nodes on ephemeral ports instead.
  context = await browser.newContext({ bypassCSP: true });
});

after(async () => {
  await browser?.close();
  for (const node of nodes) await node.stop();
  await server?.close();
  await dir?.remove();
});

const DOWN = () => `http://127.0.0.1:${closedPort}`;
const NOT_A_NODE = () => server.origin; // answers 404 to every /api path
const urls = () => nodes.map((node) => node.url);

// A page whose client talks to `nodeUrls`, with the token taken from the start URL.
async function openClient(nodeUrls = urls(), { pageToken = token } = {}) {
  const page = await context.newPage();
  const consoleEntries = recordConsole(page);
  await exposeClientCore(page, path.join(WWW, 'js/main.js'), { nodes: nodeUrls });
  await page.goto(`${server.origin}/#token=${pageToken}`);
  await page.waitForFunction(() => globalThis.__client !== undefined);
  return { page, consoleEntries };
}

// Saves `value` under `recordId` from the page, with the room keys.
function save(page, recordId, value) {
  return page.evaluate(async ([recordId, value, password, salt]) => {
    const { encKey } = await __client.deriveKeysArgon2(password, salt);
    await __client.saveToNodes(recordId, value, encKey);
    return document.getElementById('sync-status').textContent;
  }, [recordId, value, PASSWORD, SALT]);
}

function load(page, recordId, password = PASSWORD) {
  return page.evaluate(async ([recordId, password, salt]) => {
    const { encKey } = await __client.deriveKeysArgon2(password, salt);
    return __client.loadFromNodes(recordId, encKey);
  }, [recordId, password, SALT]);
}

// What a node holds for a record, read directly.
async function nodeParts(node, recordId) {
  const response = await fetch(`${node.url}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
    { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(response.status, 200);
  return response.json();
}

async function storeParts(node, recordId, parts) {
  const response = await fetch(`${node.url}/api/hereyouare?recordId=${encodeURIComponent(recordId)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ parts }),
  });
  assert.equal(response.status, 200);
}

test('the split rule cuts 100, 99 and 98 characters as 34/34/32, 33/33/33, 33/33/32', async () => {
  const { page } = await openClient();
  const sizes = await page.evaluate(() => [100, 99, 98].map((length) => {
    const text = 'x'.repeat(length);
    const parts = __client.splitPacket(text);
    return { lengths: parts.map((p) => p.length), joined: parts.join('') === text };
  }));
  assert.deepEqual(sizes, [
    { lengths: [34, 34, 32], joined: true },
    { lengths: [33, 33, 33], joined: true },
    { lengths: [33, 33, 32], joined: true },
  ]);
  await page.close();
});

test('a save gives node 1 parts 0,1, node 2 parts 1,2, node 3 parts 2,0, and loads back', async () => {
  const { page } = await openClient();
  const value = { messages: [{ text: 'hello "quoted" ünïcode' }], lastActive: 5 };
  assert.equal(await save(page, 'room-order', value), 'Synced');
  const held = await Promise.all(nodes.map((node) => nodeParts(node, 'room-order')));
  assert.deepEqual(held.map((h) => h.parts.map((p) => p.i)), [[0, 1], [1, 2], [2, 0]]);
  const [p0, p1] = held[0].parts.map((p) => p.d);
  const p2 = held[1].parts[1].d;
  assert.equal(held[1].parts[0].d, p1);
  assert.deepEqual(held[2].parts.map((p) => p.d), [p2, p0]);
  const packet = JSON.parse(p0 + p1 + p2);
  assert.deepEqual(Object.keys(packet), ['timestamp', 'iv', 'payload']);
  assert.deepEqual(await load(page, 'room-order'), value);
  await page.close();
});

test('load outcomes with nodes down, empty, foreign or refusing', async () => {
  const seed = await openClient();
  const value = { messages: ['kept'], lastActive: 1 };
  assert.equal(await save(seed.page, 'room-outcomes', value), 'Synced');
  await seed.page.close();

  const [n1, n2, n3] = urls();
  const cases = [
    { name: 'all three up', nodes: [n1, n2, n3], id: 'room-outcomes', expected: value },
    { name: 'node 1 down', nodes: [DOWN(), n2, n3], id: 'room-outcomes', expected: value },
    { name: 'node 2 down', nodes: [n1, DOWN(), n3], id: 'room-outcomes', expected: value },
    { name: 'node 3 down', nodes: [n1, n2, DOWN()], id: 'room-outcomes', expected: value },
    { name: 'node 2 answers 404', nodes: [n1, NOT_A_NODE(), n3], id: 'room-outcomes', expected: value },
    { name: 'two down', nodes: [n1, DOWN(), DOWN()], id: 'room-outcomes', expected: null },
    { name: 'all down', nodes: [DOWN(), DOWN(), DOWN()], id: 'room-outcomes', expected: { isEmpty: true } },
    { name: 'all empty', nodes: [n1, n2, n3], id: 'room-never-saved', expected: { isEmpty: true } },
  ];
  for (const c of cases) {
    const { page } = await openClient(c.nodes);
    assert.deepEqual(await load(page, c.id), c.expected, c.name);
    await page.close();
  }

  const { page, consoleEntries } = await openClient();
  assert.deepEqual(await load(page, 'room-outcomes', 'not the password'), { error: 'DECRYPT_FAILED' }, 'wrong key');
  assert.ok(consoleEntries.some((e) => e.type === 'error' && e.text.startsWith('Decrypt Failed')));
  await page.close();

  const refused = await openClient(urls(), { pageToken: 'x'.repeat(40) });
  assert.deepEqual(await load(refused.page, 'room-outcomes'), { isEmpty: true }, 'a refused token reads as nothing held');
  await refused.page.close();
});

test('an empty part counts as missing; parts of two versions fail to decrypt', async () => {
  const { page } = await openClient();
  await save(page, 'room-mixed', { v: 1 });
  const first = await Promise.all(nodes.map((node) => nodeParts(node, 'room-mixed')));
  await save(page, 'room-mixed', { v: 2 });
  const second = await Promise.all(nodes.map((node) => nodeParts(node, 'room-mixed')));

  // Node 3 (whose copies of parts 0 and 2 win) holds version 1, the others version 2.
  await storeParts(nodes[2], 'room-mixed', first[2].parts);
  assert.deepEqual(await load(page, 'room-mixed'), { error: 'DECRYPT_FAILED' });

  // Back to version 2 everywhere: it loads, also without node 3 ...
  await storeParts(nodes[2], 'room-mixed', second[2].parts);
  assert.deepEqual(await load(page, 'room-mixed'), { v: 2 });
  await page.close();
  const [n1, n2] = urls();
  const withoutNode3 = await openClient([n1, n2, DOWN()]);
  assert.deepEqual(await load(withoutNode3.page, 'room-mixed'), { v: 2 });

  // ... but not when node 1's copy of part 0, the only one left, is empty.
  await withoutNode3.page.route(`${n1}/api/getcurrent*`, (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    headers: { 'Access-Control-Allow-Origin': server.origin },
    body: JSON.stringify({ parts: [{ i: 0, d: '' }, second[0].parts[1]] }),
  }));
  assert.equal(await load(withoutNode3.page, 'room-mixed'), null);
  await withoutNode3.page.close();
});

test('record ids: empty is "default", special characters address exactly that id', async () => {
  const { page } = await openClient();
  await save(page, '', { which: 'default' });
  assert.deepEqual((await nodeParts(nodes[0], 'default')).parts.map((p) => p.i), [0, 1]);
  assert.deepEqual(await load(page, 'default'), { which: 'default' });

  const odd = 'a&b+c#d e';
  await save(page, odd, { which: 'odd' });
  assert.deepEqual(await load(page, odd), { which: 'odd' });
  assert.deepEqual((await nodeParts(nodes[1], odd)).parts.map((p) => p.i), [1, 2]);
  for (const prefix of ['a', 'a&b', 'a&b c']) {
    assert.deepEqual(await nodeParts(nodes[1], prefix), {}, `nothing stored under ${JSON.stringify(prefix)}`);
  }
  await page.close();
});

test('a save that every node refuses still ends "Synced", with a warning per node', async () => {
  const { page, consoleEntries } = await openClient([DOWN(), DOWN(), DOWN()]);
  assert.equal(await save(page, 'room-refused', { a: 1 }), 'Synced');
  assert.equal(consoleEntries.filter((e) => e.type === 'warning' && e.text.startsWith('Node Error')).length, 3);
  await page.close();
});

test('a save without a key fails before sending; without a token nothing happens', async () => {
  const { page, consoleEntries } = await openClient();
  const line = await page.evaluate(async () => {
    await __client.saveToNodes('room-nokey', { a: 1 }, null);
    return document.getElementById('sync-status').textContent;
  });
  assert.equal(line, 'Save Failed');
  assert.ok(consoleEntries.some((e) => e.type === 'error' && e.text.startsWith('Save Failed')));
  assert.deepEqual(await nodeParts(nodes[0], 'room-nokey'), {});
  await page.close();

  const anonymous = await context.newPage();
  await exposeClientCore(anonymous, path.join(WWW, 'js/main.js'), { nodes: urls() });
  await anonymous.goto(`${server.origin}/`);
  await anonymous.waitForFunction(() => globalThis.__client !== undefined);
  const outcome = await anonymous.evaluate(async () => {
    await __client.saveToNodes('room-anon', { a: 1 }, null);
    return { line: document.getElementById('sync-status').textContent, load: await __client.loadFromNodes('room-anon', null) };
  });
  assert.deepEqual(outcome, { line: 'Ready', load: null });
  await anonymous.close();
});

test('overlapping saves of one record leave the newest version on every node', async () => {
  const { page } = await openClient();
  const last = await page.evaluate(async ([password, salt]) => {
    const { encKey } = await __client.deriveKeysArgon2(password, salt);
    const saves = [];
    for (let n = 1; n <= 12; n++) saves.push(__client.saveToNodes('room-burst', { n }, encKey));
    await Promise.all(saves);
    return document.getElementById('sync-status').textContent;
  }, [PASSWORD, SALT]);
  assert.equal(last, 'Synced');
  const held = await Promise.all(nodes.map((node) => nodeParts(node, 'room-burst')));
  const byIndex = (h, i) => h.parts.find((p) => p.i === i).d;
  // Each index is the same on both nodes that hold it: one version everywhere.
  assert.equal(byIndex(held[0], 1), byIndex(held[1], 1));
  assert.equal(byIndex(held[1], 2), byIndex(held[2], 2));
  assert.equal(byIndex(held[2], 0), byIndex(held[0], 0));
  assert.deepEqual(await load(page, 'room-burst'), { n: 12 });
  await page.close();
});
