// The record store inside the real program: its reads and stores go through
// the HTTP bridge to three real storage nodes. The nodes run on ephemeral
// ports that the page's own policy does not admit, and they admit no
// cross-origin page, so the page's own fetch could not reach them: only the
// bridge can.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { configModule } from '../../testkit/browser/client-config.mjs';
import { createSecret, issueToken, NodeProcess } from '../../testkit/nodes.mjs';
import { TempDir } from '../../testkit/temp-dir.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { inPage } from '../../testkit/desktop/page.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';

const PASSWORD = 'room password';
const SALT = '2b8e1f4c-9d3a-4c6e-8f7b-1a2b3c4d5e6f';

let display;
let dir;
let token;
let nodes = [];
let driver;
let session;

before(async () => {
  dir = await TempDir.create();
  const secret = await createSecret(dir.path);
  token = await issueToken(secret, 'alice');
  for (let k = 1; k <= 3; k++) {
    nodes.push(await NodeProcess.start({ dataDir: dir.join(`n${k}`), secretFile: secret }));
  }
  // The program's page gets a settings module naming these nodes.
  const config = join(dir.path, 'config.js');
  await writeFile(config, configModule(nodes.map((n) => n.url)));

  display = await startDisplay();
  driver = await startWebDriver(display.env);
  session = await driver.newSession(hubWebDriverBinary, [
    '--automation',
    `--test-asset=/js/config.js=${config}`,
    ...nodes.map((node) => `--test-allow-origin=${node.url}`),
  ]);
  await session.waitForPageLoad();
});
after(async () => {
  await driver?.stop();
  await display?.stop();
  for (const node of nodes) await node.stop();
  await dir?.remove();
});

// The page's record store over the page's node list, through the bridge, with
// the test's token and the room keys; `args` continue at args[3].
const WITH_STORE = `
  const [token, password, salt] = args;
  const { NODES } = await import('/js/config.js');
  const { createRecordStore } = await import('/js/record-store.js');
  const { deriveKeysArgon2 } = await import('/js/crypto.js');
  const { setSyncText } = await import('/js/ui/status.js');
  const store = createRecordStore({ nodes: NODES, getToken: () => token,
                                    getFetch: () => desktopHost.http.fetch, setSyncText });
  const { encKey } = await deriveKeysArgon2(password, salt);`;

function save(recordId, value) {
  return inPage(
    session,
    `${WITH_STORE}
    await store.saveToNodes(args[3], args[4], encKey);
    return document.getElementById('sync-status').textContent;`,
    [token, PASSWORD, SALT, recordId, value],
  );
}

function load(recordId) {
  return inPage(
    session,
    `${WITH_STORE}
    return store.loadFromNodes(args[3], encKey);`,
    [token, PASSWORD, SALT, recordId],
  );
}

async function nodeParts(node, recordId) {
  const response = await fetch(
    `${node.url}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
    { headers: { Authorization: `Bearer ${token}` } },
  );
  assert.equal(response.status, 200);
  return (await response.json()).parts;
}

it('the page stores a record on three nodes and loads it back through the bridge', async () => {
  const pageNodes = await inPage(
    session,
    "return (await import('/js/config.js')).NODES.map((node) => node.url);",
  );
  assert.deepEqual(
    pageNodes,
    nodes.map((node) => node.url),
    'the page uses the test nodes',
  );
  const value = { messages: [{ text: 'through the bridge ✓' }], lastActive: 7 };
  assert.equal(await save('room-bridge', value), 'Synced');
  const held = await Promise.all(nodes.map((node) => nodeParts(node, 'room-bridge')));
  for (const parts of held) assert.equal(parts.length, 2);
  assert.deepEqual(held[0][1], held[1][0], 'node 1 and node 2 share part 1');
  assert.deepEqual(held[1][1], held[2][0], 'node 2 and node 3 share part 2');
  assert.deepEqual(held[2][1], held[0][0], 'node 3 and node 1 share part 0');
  assert.deepEqual(await load('room-bridge'), value);
  assert.deepEqual(
    await load('never-stored'),
    { isEmpty: true },
    'every node answered that it holds nothing',
  );
});

it("the page's own fetch cannot reach these nodes, so the bridge carried the records", async () => {
  const outcome = await inPage(
    session,
    `
    try {
      await fetch(args[0] + '/healthz');
      return 'reached';
    } catch (error) {
      return 'refused';
    }`,
    [nodes[0].url],
  );
  assert.equal(outcome, 'refused');
});

it('with one node stopped the other two still give the record back and take a save', async () => {
  const value = { messages: [], lastActive: 9 };
  assert.equal(await save('room-two-left', value), 'Synced');
  await nodes[1].stop();
  assert.deepEqual(await load('room-two-left'), value);
  const changed = { messages: ['two nodes suffice'], lastActive: 10 };
  assert.equal(await save('room-two-left', changed), 'Synced');
  assert.deepEqual(await load('room-two-left'), changed);
});
