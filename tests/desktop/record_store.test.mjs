// The record store inside the real program: its reads and stores go through
// the HTTP bridge to three real storage nodes. The nodes run on ephemeral
// ports that the page's own policy does not admit, and they admit no
// cross-origin page, so the page's own fetch could not reach them: only the
// bridge can.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { instrumentedMainScript } from '../browser/harness/client-core.mjs';
import { NodeProcess, TempDir, createSecret, issueToken } from '../node/harness/node.mjs';
import { startDisplay } from './harness/display.mjs';
import { inPage } from './harness/page.mjs';
import { hubWebDriverBinary } from './harness/paths.mjs';
import { waitFor } from './harness/process.mjs';
import { startWebDriver } from './harness/webdriver.mjs';

const WWW = process.env.VONDREL_WWW;
const PASSWORD = 'room password';
const SALT = '2b8e1f4c-9d3a-4c6e-8f7b-1a2b3c4d5e6f';

let display;
let dir;
let token;
let nodes = [];
let driver;
let session;

before(async () => {
  assert.ok(WWW, 'VONDREL_WWW names the staged interface files');
  dir = await TempDir.create();
  const secret = await createSecret(dir.path);
  token = await issueToken(secret, 'alice');
  for (let k = 1; k <= 3; k++) {
    nodes.push(await NodeProcess.start({ dataDir: dir.join(`n${k}`), secretFile: secret }));
  }
  const mainScript = join(dir.path, 'main.js');
  await writeFile(mainScript, instrumentedMainScript(join(WWW, 'js/main.js'), nodes.map((n) => n.url)));

  display = await startDisplay();
  driver = await startWebDriver(display.env);
  session = await driver.newSession(hubWebDriverBinary, ['--automation', `--test-asset=/js/main.js=${mainScript}`,
    ...nodes.map((node) => `--test-allow-origin=${node.url}`)]);
  await session.waitForPageLoad();
  await session.command('POST', '/url', { url: `vondrel://localhost/index.html#token=${token}` });
  await waitFor(() => session.executeScript('return globalThis.__client !== undefined && document.readyState === "complete"'),
    { what: 'the client to start with the token' });
});
after(async () => {
  await driver?.stop();
  await display?.stop();
  for (const node of nodes) await node.stop();
  await dir?.remove();
});

function save(recordId, value) {
  return inPage(session, `
    const [recordId, value, password, salt] = args;
    const { encKey } = await __client.deriveKeysArgon2(password, salt);
    await __client.saveToNodes(recordId, value, encKey);
    return document.getElementById('sync-status').textContent;`, [recordId, value, PASSWORD, SALT]);
}

function load(recordId) {
  return inPage(session, `
    const [recordId, password, salt] = args;
    const { encKey } = await __client.deriveKeysArgon2(password, salt);
    return __client.loadFromNodes(recordId, encKey);`, [recordId, PASSWORD, SALT]);
}

async function nodeParts(node, recordId) {
  const response = await fetch(`${node.url}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
    { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(response.status, 200);
  return (await response.json()).parts;
}

it('the page stores a record on three nodes and loads it back through the bridge', async () => {
  const value = { messages: [{ text: 'through the bridge ✓' }], lastActive: 7 };
  assert.equal(await save('room-bridge', value), 'Synced');
  const held = await Promise.all(nodes.map((node) => nodeParts(node, 'room-bridge')));
  for (const parts of held) assert.equal(parts.length, 2);
  assert.deepEqual(held[0][1], held[1][0], 'node 1 and node 2 share part 1');
  assert.deepEqual(held[1][1], held[2][0], 'node 2 and node 3 share part 2');
  assert.deepEqual(held[2][1], held[0][0], 'node 3 and node 1 share part 0');
  assert.deepEqual(await load('room-bridge'), value);
  assert.deepEqual(await load('never-stored'), { isEmpty: true }, 'every node answered that it holds nothing');
});

it("the page's own fetch cannot reach these nodes, so the bridge carried the records", async () => {
  const outcome = await inPage(session, `
    try {
      await fetch(args[0] + '/healthz');
      return 'reached';
    } catch (error) {
      return 'refused';
    }`, [nodes[0].url]);
  assert.equal(outcome, 'refused');
});

it('with one node stopped the other two still give the record back', async () => {
  const value = { messages: [], lastActive: 9 };
  assert.equal(await save('room-two-left', value), 'Synced');
  await nodes[1].stop();
  assert.deepEqual(await load('room-two-left'), value);
});
