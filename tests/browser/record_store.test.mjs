// The record store in Chromium against three real storage nodes: how a record
// is cut and spread, what a load makes of missing, empty, foreign, refused or
// mixed parts, when a save counts as done, and that overlapping saves leave
// one version on every node. The store is the page's module, made in the page
// with the nodes and token of each call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium, recordConsole } from '../../testkit/browser/browser.mjs';
import { NodeProcess, NodeTrio, tokenForSlot } from '../../testkit/nodes.mjs';

const WWW = process.env.VONDREL_WWW;
const PASSWORD = 'room password';
const SALT = '7d3f9a2e-1c4b-4e8d-a6f5-0b9c8d7e6f5a';

let server, browser, context, trio, token;
let closedPort; // a loopback port nothing listens on

before(async () => {
  server = await serveFolder(WWW);
  trio = await NodeTrio.start({ allowOrigins: [server.origin] });
  token = await trio.token('alice');
  const probe = await NodeProcess.start({
    dataDir: trio.dir.join('probe'),
    tokenKey: trio.keys.tokenKey,
    slot: 1,
  });
  closedPort = probe.port;
  await probe.stop();
  browser = await launchChromium();
  // The page's policy admits the build's node origins; these tests give the
  // store nodes on ephemeral ports instead.
  context = await browser.newContext({ bypassCSP: true });
});

after(async () => {
  await browser?.close();
  await trio?.stop();
  await server?.close();
});

const DOWN = () => `http://127.0.0.1:${closedPort}`;
const NOT_A_NODE = () => server.origin; // answers 404 to every /api path
const urls = () => trio.urls;
const BAD_TOKEN = 'x'.repeat(40); // well formed, signed by no one: refused

// The page, with no token of its own: each call below brings its own.
async function openPage() {
  const page = await context.newPage();
  const consoleEntries = recordConsole(page);
  await page.goto(`${server.origin}/`);
  return { page, consoleEntries };
}

// Runs `operation` on a record store made in the page for `nodes` (base URLs)
// and `token` (null: none), with the keys of `password`:
//   'save'  → { lines (what the sync line was given), status (its text), result },
//             once the stores still on their way after the save was done settled
//   'load'  → { status (the LoadStatus name), value, public (loadFromNodes) }
function withStore(
  page,
  operation,
  { nodes = urls(), pageToken = token, recordId, value, password = PASSWORD, noKey = false },
) {
  return page.evaluate(
    async ([operation, nodeUrls, token, recordId, value, password, salt, noKey]) => {
      const { createRecordStore, LoadStatus } = await import('/js/record-store.js');
      const { deriveKeysArgon2 } = await import('/js/crypto.js');
      const { setSyncText } = await import('/js/ui/status.js');
      const lines = [];
      const store = createRecordStore({
        nodes: nodeUrls.map((url, k) => ({ url, name: `Node ${k + 1}` })),
        getToken: () => token,
        getFetch: () => fetch,
        setSyncText: (text) => {
          lines.push(text);
          setSyncText(text);
        },
      });
      const key = noKey ? null : (await deriveKeysArgon2(password, salt)).encKey;
      if (operation === 'save') {
        const result = await store.saveToNodes(recordId, value, key);
        const status = document.getElementById('sync-status').textContent;
        await store.idle();
        return {
          lines,
          status,
          result: {
            ok: result.ok,
            acknowledged: result.acknowledged,
            packetText: result.packetText,
          },
        };
      }
      const outcome = await store.load(recordId, key);
      const status = Object.keys(LoadStatus).find((name) => LoadStatus[name] === outcome.status);
      return { status, value: outcome.value, public: await store.loadFromNodes(recordId, key) };
    },
    [operation, nodes, pageToken, recordId, value ?? null, password, SALT, noKey],
  );
}

const save = (page, recordId, value, options = {}) =>
  withStore(page, 'save', { recordId, value, ...options });
const load = (page, recordId, options = {}) => withStore(page, 'load', { recordId, ...options });

async function storeParts(k, recordId, parts) {
  const response = await fetch(
    `${trio.nodes[k - 1].url}/api/hereyouare?recordId=${encodeURIComponent(recordId)}`,
    {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${tokenForSlot(token, k)}`,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify({ parts }),
    },
  );
  assert.equal(response.status, 200);
}

const heldEverywhere = (recordId) =>
  Promise.all([1, 2, 3].map((k) => trio.held(k, recordId, token)));

test('the split rule cuts 100, 99 and 98 characters as 34/34/32, 33/33/33, 33/33/32', async () => {
  const { page } = await openPage();
  const sizes = await page.evaluate(async () => {
    const { splitPacket } = await import('/js/record-store.js');
    return [100, 99, 98].map((length) => {
      const text = 'x'.repeat(length);
      const parts = splitPacket(text);
      return { lengths: parts.map((p) => p.length), joined: parts.join('') === text };
    });
  });
  assert.deepEqual(sizes, [
    { lengths: [34, 34, 32], joined: true },
    { lengths: [33, 33, 33], joined: true },
    { lengths: [33, 33, 32], joined: true },
  ]);
  await page.close();
});

test('a save gives node 1 parts 0,1, node 2 parts 1,2, node 3 parts 2,0, and loads back', async () => {
  const { page } = await openPage();
  const value = { messages: [{ text: 'hello "quoted" ünïcode' }], lastActive: 5 };
  const saved = await save(page, 'room-order', value);
  assert.deepEqual(saved.lines, ['Saving...', 'Synced']);
  assert.equal(saved.status, 'Synced');
  assert.equal(saved.result.acknowledged, 2, 'done at two acknowledgements');
  const held = await heldEverywhere('room-order');
  assert.deepEqual(
    held.map((h) => h.parts.map((p) => p.i)),
    [
      [0, 1],
      [1, 2],
      [2, 0],
    ],
  );
  const [p0, p1] = held[0].parts.map((p) => p.d);
  const p2 = held[1].parts[1].d;
  assert.equal(held[1].parts[0].d, p1);
  assert.deepEqual(
    held[2].parts.map((p) => p.d),
    [p2, p0],
  );
  assert.equal(p0 + p1 + p2, saved.result.packetText);
  const packet = JSON.parse(p0 + p1 + p2);
  assert.deepEqual(Object.keys(packet), ['timestamp', 'iv', 'payload']);
  assert.deepEqual(await load(page, 'room-order'), { status: 'VALUE', value, public: value });
  await page.close();
});

test('load outcomes with nodes down, empty, foreign or refusing, and without a token', async () => {
  const { page, consoleEntries } = await openPage();
  const value = { messages: ['kept'], lastActive: 1 };
  assert.equal((await save(page, 'room-outcomes', value)).status, 'Synced');

  const [n1, n2, n3] = urls();
  const NOTHING = { isEmpty: true };
  const cases = [
    { name: 'all three up', nodes: [n1, n2, n3], status: 'VALUE', expected: value },
    { name: 'node 1 down', nodes: [DOWN(), n2, n3], status: 'VALUE', expected: value },
    { name: 'node 2 down', nodes: [n1, DOWN(), n3], status: 'VALUE', expected: value },
    { name: 'node 3 down', nodes: [n1, n2, DOWN()], status: 'VALUE', expected: value },
    { name: 'node 2 answers 404', nodes: [n1, NOT_A_NODE(), n3], status: 'VALUE', expected: value },
    { name: 'two down', nodes: [n1, DOWN(), DOWN()], status: 'INCOMPLETE', expected: null },
    { name: 'all down', nodes: [DOWN(), DOWN(), DOWN()], status: 'UNREACHABLE', expected: NOTHING },
    {
      name: 'all empty',
      nodes: [n1, n2, n3],
      id: 'room-never-saved',
      status: 'ABSENT',
      expected: NOTHING,
    },
    {
      name: 'two empty, one down',
      nodes: [n1, DOWN(), n3],
      id: 'room-never-saved',
      status: 'ABSENT',
      expected: NOTHING,
    },
    {
      name: 'one empty, two down',
      nodes: [DOWN(), n2, DOWN()],
      id: 'room-never-saved',
      status: 'UNREACHABLE',
      expected: NOTHING,
    },
    {
      name: 'a refused token',
      nodes: [n1, n2, n3],
      pageToken: BAD_TOKEN,
      status: 'REFUSED',
      expected: NOTHING,
    },
    {
      name: 'a refused token, two down',
      nodes: [DOWN(), DOWN(), n3],
      pageToken: BAD_TOKEN,
      status: 'REFUSED',
      expected: NOTHING,
    },
    { name: 'no token', nodes: [n1, n2, n3], pageToken: null, status: 'NO_TOKEN', expected: null },
  ];
  for (const c of cases) {
    const outcome = await load(page, c.id ?? 'room-outcomes', {
      nodes: c.nodes,
      pageToken: 'pageToken' in c ? c.pageToken : token,
    });
    assert.deepEqual(
      outcome,
      {
        status: c.status,
        value: c.status === 'VALUE' ? c.expected : undefined,
        public: c.expected,
      },
      c.name,
    );
  }

  assert.deepEqual(
    await load(page, 'room-outcomes', { password: 'not the password' }),
    { status: 'DECRYPT_FAILED', value: undefined, public: { error: 'DECRYPT_FAILED' } },
    'wrong key',
  );
  assert.ok(consoleEntries.some((e) => e.type === 'error' && e.text.startsWith('Decrypt Failed')));
  await page.close();
});

test('a node that missed the newest save does not hide it; only when no combination decrypts does the load fail', async () => {
  const { page } = await openPage();
  const versions = [];
  for (const v of [1, 2, 3]) {
    await save(page, 'room-mixed', { v });
    versions.push(await heldEverywhere('room-mixed'));
  }
  const [first, , third] = versions;

  // Any one node still holding version 1 beside two with version 3.
  for (const k of [1, 2, 3]) {
    await storeParts(k, 'room-mixed', first[k - 1].parts);
    assert.deepEqual(
      await load(page, 'room-mixed'),
      { status: 'VALUE', value: { v: 3 }, public: { v: 3 } },
      `node ${k} behind`,
    );
    await storeParts(k, 'room-mixed', third[k - 1].parts);
  }

  // Each node with a different version: no index has all three of one.
  for (const k of [1, 2, 3]) await storeParts(k, 'room-mixed', versions[k - 1][k - 1].parts);
  assert.deepEqual(
    await load(page, 'room-mixed'),
    { status: 'DECRYPT_FAILED', value: undefined, public: { error: 'DECRYPT_FAILED' } },
    'three versions',
  );
  for (const k of [1, 2, 3]) await storeParts(k, 'room-mixed', third[k - 1].parts);
  await page.close();
});

test('an empty part counts as missing', async () => {
  const { page } = await openPage();
  await save(page, 'room-empty-part', { v: 2 });
  const held = await heldEverywhere('room-empty-part');
  const [n1, n2] = urls();
  const withoutNode3 = [n1, n2, DOWN()];
  assert.deepEqual((await load(page, 'room-empty-part', { nodes: withoutNode3 })).public, { v: 2 });

  // Node 1's copy of part 0, the only one left without node 3, is empty.
  await page.route(`${n1}/api/getcurrent*`, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'Access-Control-Allow-Origin': server.origin },
      body: JSON.stringify({ parts: [{ i: 0, d: '' }, held[0].parts[1]] }),
    }),
  );
  assert.deepEqual(await load(page, 'room-empty-part', { nodes: withoutNode3 }), {
    status: 'INCOMPLETE',
    value: undefined,
    public: null,
  });
  await page.close();
});

test('record ids: empty is "default", special characters address exactly that id', async () => {
  const { page } = await openPage();
  await save(page, '', { which: 'default' });
  assert.deepEqual(
    (await trio.held(1, 'default', token)).parts.map((p) => p.i),
    [0, 1],
  );
  assert.deepEqual((await load(page, 'default')).public, { which: 'default' });

  const odd = 'a&b+c#d e';
  await save(page, odd, { which: 'odd' });
  assert.deepEqual((await load(page, odd)).public, { which: 'odd' });
  assert.deepEqual(
    (await trio.held(2, odd, token)).parts.map((p) => p.i),
    [1, 2],
  );
  for (const prefix of ['a', 'a&b', 'a&b c']) {
    assert.deepEqual(
      await trio.held(2, prefix, token),
      {},
      `nothing stored under ${JSON.stringify(prefix)}`,
    );
  }
  await page.close();
});

test('a save is done once two nodes acknowledged it', async () => {
  const [n1, n2, n3] = urls();
  const cases = [
    {
      name: 'three unreachable',
      nodes: [DOWN(), DOWN(), DOWN()],
      stored: 0,
      line: 'Save Failed',
    },
    {
      name: 'three refusing',
      nodes: [n1, n2, n3],
      pageToken: BAD_TOKEN,
      stored: 0,
      line: 'Save Failed',
    },
    { name: 'one up', nodes: [n1, DOWN(), DOWN()], stored: 1, line: 'Save Failed' },
    {
      name: 'one up, one answering 404',
      nodes: [NOT_A_NODE(), n2, DOWN()],
      stored: 1,
      line: 'Save Failed',
    },
    { name: 'two up', nodes: [n1, DOWN(), n3], stored: 2, line: 'Synced' },
    { name: 'three up', nodes: [n1, n2, n3], stored: 3, line: 'Synced' },
  ];
  const { page, consoleEntries } = await openPage();
  for (const [k, c] of cases.entries()) {
    const recordId = `room-quorum-${k}`;
    const from = consoleEntries.length;
    const saved = await save(
      page,
      recordId,
      { k },
      { nodes: c.nodes, pageToken: c.pageToken ?? token },
    );
    const entries = consoleEntries.slice(from);
    assert.deepEqual(saved.lines, ['Saving...', c.line], c.name);
    assert.equal(saved.status, c.line, c.name);
    assert.equal(saved.result.ok, c.line === 'Synced', c.name);
    // Done at the second acknowledgement; failed once two nodes refused.
    if (saved.result.ok) assert.equal(saved.result.acknowledged, 2, c.name);
    else assert.ok(saved.result.acknowledged <= c.stored, c.name);
    assert.equal(
      entries.filter((e) => e.type === 'warning' && e.text.startsWith('Node Error')).length,
      3 - c.stored,
      `${c.name}: a warning per node that did not acknowledge`,
    );
    assert.equal(
      entries.some((e) => e.type === 'error' && e.text.startsWith('Save Failed')),
      c.line === 'Save Failed',
      `${c.name}: "Save Failed" on the console exactly when the save failed`,
    );
    if (c.line === 'Synced') {
      assert.deepEqual(
        (await load(page, recordId, { nodes: c.nodes })).public,
        { k },
        `${c.name}: loads back`,
      );
    }
  }
  await page.close();
});

test('without a token a save does nothing; without a key it fails before sending', async () => {
  const { page, consoleEntries } = await openPage();
  const anonymous = await save(page, 'room-anon', { a: 1 }, { pageToken: null });
  assert.deepEqual(anonymous, {
    lines: [],
    status: 'Ready',
    result: { ok: false, acknowledged: 0, packetText: undefined },
  });
  assert.deepEqual(await heldEverywhere('room-anon'), [{}, {}, {}]);

  const saved = await save(page, 'room-nokey', { a: 1 }, { noKey: true });
  assert.deepEqual(saved.lines, ['Saving...', 'Save Failed']);
  assert.equal(saved.status, 'Save Failed');
  assert.ok(consoleEntries.some((e) => e.type === 'error' && e.text.startsWith('Save Failed')));
  assert.deepEqual(await heldEverywhere('room-nokey'), [{}, {}, {}]);
  await page.close();
});

test('overlapping saves of one record leave the newest version on every node', async () => {
  const { page } = await openPage();
  const outcome = await page.evaluate(
    async ([nodeUrls, token, password, salt]) => {
      const { createRecordStore } = await import('/js/record-store.js');
      const { deriveKeysArgon2 } = await import('/js/crypto.js');
      const { setSyncText } = await import('/js/ui/status.js');
      const store = createRecordStore({
        nodes: nodeUrls.map((url, k) => ({ url, name: `Node ${k + 1}` })),
        getToken: () => token,
        getFetch: () => fetch,
        setSyncText,
      });
      const { encKey } = await deriveKeysArgon2(password, salt);
      const saves = [];
      for (let n = 1; n <= 12; n++) saves.push(store.saveToNodes('room-burst', { n }, encKey));
      const results = await Promise.all(saves);
      await store.idle();
      return {
        line: document.getElementById('sync-status').textContent,
        allOk: results.every((r) => r.ok),
      };
    },
    [urls(), token, PASSWORD, SALT],
  );
  assert.deepEqual(outcome, { line: 'Synced', allOk: true });
  const held = await heldEverywhere('room-burst');
  const byIndex = (h, i) => h.parts.find((p) => p.i === i).d;
  // Each index is the same on both nodes that hold it: one version everywhere.
  assert.equal(byIndex(held[0], 1), byIndex(held[1], 1));
  assert.equal(byIndex(held[1], 2), byIndex(held[2], 2));
  assert.equal(byIndex(held[2], 0), byIndex(held[0], 0));
  assert.deepEqual((await load(page, 'room-burst')).public, { n: 12 });
  await page.close();
});
