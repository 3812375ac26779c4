// Durability: a store is acknowledged only once it is on disk, so every
// acknowledged store is there after the node is killed with SIGKILL and
// started again on the same data folder.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { parts, readRecord, store } from '../../testkit/node-api.mjs';
import { skipUnless, useNodeFixture } from './harness/fixture.mjs';

describe('durability', () => {
  const fixture = useNodeFixture({ accounts: ['alice'] });
  let token;

  before(() => {
    token = fixture.tokens.alice;
  });

  test('acknowledged stores survive kill -9', async () => {
    let node = await fixture.startNode('simple');
    try {
      const room = parts([0, 'room-part-0'], [1, 'room-part-1']);
      const keys = parts([2, 'keychain-part-2'], [0, 'keychain-part-0']);
      assert.equal((await store(node, token, 'room-durable', room)).status, 200);
      assert.equal((await store(node, token, 'keychain', keys)).status, 200);
      await node.kill();
      node = await fixture.startNode('simple');
      assert.deepEqual(await readRecord(node, token, 'room-durable'), room);
      assert.deepEqual(await readRecord(node, token, 'keychain'), keys);
    } finally {
      await node.kill();
    }
  });

  // Writers store version 1, 2, 3… of their own record, one store at a
  // time each, until the node is killed after `killAfterAcks`
  // acknowledgements; then every record must hold its last acknowledged
  // version (or the one after it: committed, acknowledgement cut off).
  async function killUnderLoad({ folder, env = {}, writers, killAfterAcks, maxStoresPerWriter }) {
    let node = await fixture.startNode(folder, { env });
    const acknowledged = new Array(writers).fill(0);
    let totalAcks = 0;
    let killing = null;
    try {
      const writer = async (w) => {
        for (let version = 1; version <= maxStoresPerWriter && !killing; version++) {
          let answer;
          try {
            answer = await store(
              node,
              token,
              `load-${w}`,
              parts([0, `writer ${w} version ${version}`]),
            );
          } catch {
            return; // the node is gone
          }
          if (answer.status !== 200) return;
          acknowledged[w] = version;
          totalAcks += 1;
          if (totalAcks === killAfterAcks) killing = node.kill();
        }
      };
      await Promise.all(Array.from({ length: writers }, (_, w) => writer(w)));
      await (killing ?? node.kill());
      assert.ok(totalAcks >= killAfterAcks, `only ${totalAcks} stores were acknowledged`);

      node = await fixture.startNode(folder);
      const lost = [];
      for (let w = 0; w < writers; w++) {
        if (acknowledged[w] === 0) continue;
        const held = await readRecord(node, token, `load-${w}`);
        const match = /^writer (\d+) version (\d+)$/.exec(held.parts?.[0]?.d ?? '');
        const version = match ? Number(match[2]) : 0;
        if (version !== acknowledged[w] && version !== acknowledged[w] + 1) {
          lost.push(`load-${w}: acknowledged ${acknowledged[w]}, found ${version}`);
        }
      }
      assert.deepEqual(lost, [], 'acknowledged stores were lost');
    } finally {
      await node.kill();
    }
  }

  test('stores acknowledged under concurrent load survive kill -9 in the middle of it', async () => {
    await killUnderLoad({
      folder: 'load',
      writers: 16,
      killAfterAcks: 300,
      maxStoresPerWriter: 200,
    });
  });

  test('on a slow disk too: a store is acknowledged only after it is in the log', async (t) => {
    if (skipUnless(t, 'sqlite', "the shim slows SQLite's write-ahead log")) return;
    const preload = process.env.VONDREL_SLOW_WAL_PRELOAD;
    assert.ok(preload, 'set VONDREL_SLOW_WAL_PRELOAD to the slow_wal_writes library');
    await killUnderLoad({
      folder: 'slow',
      env: { LD_PRELOAD: preload, VONDREL_WAL_WRITE_DELAY_US: '3000' },
      writers: 16,
      killAfterAcks: 60,
      maxStoresPerWriter: 50,
    });
  });

  test('a second node on the same data folder is refused', async () => {
    const node = await fixture.startNode('locked');
    try {
      await assert.rejects(fixture.startNode('locked'), /another vondrel-node/);
    } finally {
      await node.kill();
    }
  });
});
