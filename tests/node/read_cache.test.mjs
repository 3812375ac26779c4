// Reads answered from the records kept in memory: never older than an
// acknowledged store, never older than an operator's restore made by
// another process, and within --read-cache.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { metricValue, parts, readRecord, request, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { runCli } from '../../testkit/nodes.mjs';

async function metrics(node) {
  return (await request(`${node.metricsUrl}/metrics`)).text;
}

/** The writer and sequence number a test body carries: "w<record>-<seq>-…". */
function sequenceOf(record) {
  const match = /^w(\d+)-(\d+)-/.exec(record.parts?.[0]?.d ?? '');
  return match ? { record: Number(match[1]), seq: Number(match[2]) } : null;
}

function body(record, seq, padding) {
  return parts([0, `w${record}-${seq}-${'x'.repeat(padding)}`]);
}

describe('records kept in memory for reads', () => {
  const fixture = useNodeFixture({ accounts: ['alice'] });

  const RECORDS = 3;
  const STORES_PER_RECORD = 30;
  const READERS = 3;

  test('a read after an acknowledged store returns it, with readers racing the writers', async () => {
    const padding = 2000;
    const node = await fixture.startNode('after-store');
    const token = fixture.tokens.alice;
    const ids = Array.from({ length: RECORDS }, (_, r) => `race-${r}`);
    try {
      for (const [r, id] of ids.entries())
        assert.equal((await store(node, token, id, body(r, 0, padding))).status, 200);

      let writing = true;
      // One writer per record: after each acknowledged store, a read
      // returns exactly that store (nothing newer can exist).
      const writers = ids.map(async (id, r) => {
        for (let seq = 1; seq <= STORES_PER_RECORD; seq++) {
          const stored = await store(node, token, id, body(r, seq, padding));
          assert.equal(stored.status, 200, stored.text);
          assert.deepEqual(sequenceOf(await readRecord(node, token, id)), { record: r, seq });
        }
      });
      // Readers keep the records in the cache and race its inserts
      // against the commits: what each sees of a record never goes back.
      let reads = 0;
      const readers = Array.from({ length: READERS }, async (_, k) => {
        const seen = new Array(RECORDS).fill(0);
        while (writing) {
          const r = (k + reads) % RECORDS;
          const got = sequenceOf(await readRecord(node, token, ids[r]));
          reads++;
          assert.equal(got.record, r);
          assert.ok(got.seq >= seen[r], `record ${r} went back from ${seen[r]} to ${got.seq}`);
          seen[r] = got.seq;
        }
      });
      await Promise.all(writers).finally(() => {
        writing = false;
      });
      await Promise.all(readers);
      assert.ok(reads > 0);
      for (const [r, id] of ids.entries())
        assert.deepEqual(sequenceOf(await readRecord(node, token, id)), {
          record: r,
          seq: STORES_PER_RECORD,
        });
      assert.ok(metricValue(await metrics(node), 'vondrel_read_cache_hits_total') > 0);
    } finally {
      await node.kill();
    }
  });

  test('a restore by the operator command is read at once, also by readers already running', async () => {
    const dataDir = fixture.dir.join('restored');
    const node = await fixture.startNode('restored');
    const token = fixture.tokens.alice;
    const restore = (version) =>
      runCli(['history', 'restore', '--data', dataDir, '--record', 'room-r', '--version', version]);
    let reading = true;
    const readers = [];
    try {
      for (const n of [1, 2, 3])
        assert.equal((await store(node, token, 'room-r', parts([0, `v${n}`]))).status, 200);
      assert.deepEqual(await readRecord(node, token, 'room-r'), parts([0, 'v3']));
      const hitsBefore = metricValue(await metrics(node), 'vondrel_read_cache_hits_total');
      assert.deepEqual(await readRecord(node, token, 'room-r'), parts([0, 'v3']));
      // That read was answered from memory: the restore below must be seen past it.
      assert.equal(
        metricValue(await metrics(node), 'vondrel_read_cache_hits_total'),
        hitsBefore + 1,
      );

      // Readers hold the record in the cache throughout. A read may give
      // the body of the latest restore finished before it started, or of
      // one under way or after it; never one from before.
      const bodies = [parts([0, 'v3'])];
      let settled = 0; // bodies[settled] is the latest finished restore's
      for (let k = 0; k < 3; k++) {
        readers.push(
          (async () => {
            while (reading) {
              const from = settled;
              const got = await readRecord(node, token, 'room-r');
              assert.ok(
                bodies.slice(from).some((b) => JSON.stringify(b) === JSON.stringify(got)),
                `read ${JSON.stringify(got)} after ${JSON.stringify(bodies[from])} was restored`,
              );
            }
          })(),
        );
      }
      for (const [version, text] of [
        ['1', 'v1'],
        ['2', 'v2'],
        ['1', 'v1'],
      ]) {
        bodies.push(parts([0, text]));
        const restored = await restore(version);
        assert.equal(restored.code, 0, restored.stderr);
        settled = bodies.length - 1;
        assert.deepEqual(await readRecord(node, token, 'room-r'), parts([0, text]));
      }
      // A store after the restores is read as usual.
      bodies.push(parts([0, 'v7']));
      assert.equal((await store(node, token, 'room-r', parts([0, 'v7']))).status, 200);
      settled = bodies.length - 1;
      assert.deepEqual(await readRecord(node, token, 'room-r'), parts([0, 'v7']));
    } finally {
      reading = false;
      await Promise.allSettled(readers);
      await node.kill();
    }
    await Promise.all(readers);
  });

  test('--read-cache bounds what is kept; evicted records read back correctly; 0 keeps nothing', async () => {
    const token = fixture.tokens.alice;
    // About 300 bytes per kept record: more than the bound holds.
    const COUNT = 300;
    for (const { setting, bound } of [
      { setting: '64K', bound: 64 * 1024 },
      { setting: '0', bound: 0 },
    ]) {
      const node = await fixture.startNode(`bound-${setting}`, { args: ['--read-cache', setting] });
      try {
        const text = (n, round) => `record-${n}-round-${round}-${'y'.repeat(60)}`;
        for (let n = 0; n < COUNT; n++)
          assert.equal((await store(node, token, `many-${n}`, parts([0, text(n, 1)]))).status, 200);
        for (const round of [1, 2]) {
          for (let n = 0; n < COUNT; n++)
            assert.deepEqual(
              await readRecord(node, token, `many-${n}`),
              parts([0, text(n, round)]),
            );
          // Stored again: the kept copies (of records still kept) follow.
          if (round === 1) {
            for (let n = 0; n < COUNT; n += 3)
              assert.equal(
                (await store(node, token, `many-${n}`, parts([0, text(n, 2)]))).status,
                200,
              );
            for (let n = 0; n < COUNT; n++)
              if (n % 3 !== 0)
                assert.equal(
                  (await store(node, token, `many-${n}`, parts([0, text(n, 2)]))).status,
                  200,
                );
          }
        }
        // The records read last are the ones kept.
        for (let n = COUNT - 10; n < COUNT; n++)
          assert.deepEqual(await readRecord(node, token, `many-${n}`), parts([0, text(n, 2)]));
        const kept = await metrics(node);
        const bytes = metricValue(kept, 'vondrel_read_cache_bytes');
        const hits = metricValue(kept, 'vondrel_read_cache_hits_total');
        assert.ok(bytes <= bound, `${bytes} bytes kept, bound ${bound}`);
        if (bound === 0) {
          assert.equal(bytes, 0);
          assert.equal(hits, 0);
        } else {
          // Full: the records read exceed the bound, so some were evicted.
          assert.ok(bytes > bound / 2, `${bytes} bytes kept`);
          assert.ok(hits > 0);
        }
      } finally {
        await node.kill();
      }
    }
  });
});
