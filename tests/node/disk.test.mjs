// The node's disk: earlier versions bounded in bytes per record, each
// account's stores and bytes per minute, and a full disk answered with 507
// while reads go on, nothing acknowledged is lost, and stores work again
// once there is room.

import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import { before, describe, test } from 'node:test';

import {
  metricValue,
  parts,
  rawExchange,
  rawStatus,
  readRecord,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { skipUnless, useNodeFixture } from './harness/fixture.mjs';
import { runCli } from '../../testkit/nodes.mjs';

const FULL_DISK_PRELOAD = process.env.VONDREL_FULL_DISK_PRELOAD;

/** A parts payload whose JSON text is exactly `bytes` long (the node keeps and charges that text). */
function payloadOfSize(bytes, tag = 'x') {
  const empty = JSON.stringify(parts([0, tag]));
  const payload = parts([0, tag + 'x'.repeat(bytes - empty.length)]);
  assert.equal(JSON.stringify(payload).length, bytes);
  return payload;
}

async function metrics(node) {
  const answer = await request(`${node.metricsUrl}/metrics`);
  assert.equal(answer.status, 200);
  return answer.text;
}

describe("the node's disk", () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let alice;
  let bob;

  before(() => {
    ({ alice, bob } = fixture.tokens);
  });

  test('earlier versions are kept up to --history-bytes per record, and up to --history of them', async () => {
    const size = 300;
    // [options, earlier versions kept after six stores of `size` bytes each]
    const cases = [
      [
        ['--history-bytes', String(3 * size)],
        ['5', '4', '3'],
      ], // exactly three fit
      [
        ['--history-bytes', String(3 * size - 1)],
        ['5', '4'],
      ], // one byte short of three
      [['--history-bytes', String(size - 1)], []], // not even one
      [
        ['--history-bytes', String(10 * size), '--history', '2'],
        ['5', '4'],
      ], // the count still bounds
    ];
    await Promise.all(
      cases.map(async ([args, kept], n) => {
        const folder = `history-bytes-${n}`;
        const node = await fixture.startNode(folder, { args });
        try {
          for (let version = 1; version <= 6; version++) {
            const answer = await store(node, alice, 'room-h', payloadOfSize(size, `v${version}`));
            assert.equal(answer.status, 200, answer.text);
          }
          const listed = await runCli([
            'history',
            'list',
            ...(await fixture.storeArgs(folder)),
            '--record',
            'room-h',
          ]);
          assert.equal(listed.code, 0, listed.stderr);
          const rows = listed.stdout
            .trim()
            .split('\n')
            .map((line) => line.split('\t'));
          assert.deepEqual(
            rows.map(([version]) => version),
            ['6', ...kept],
            args.join(' '),
          );
          assert.ok(rows.every(([, , bytes]) => Number(bytes) === size));
          assert.deepEqual(await readRecord(node, alice, 'room-h'), payloadOfSize(size, 'v6'));
        } finally {
          await node.kill();
        }
      }),
    );
  });

  test('an account makes at most --account-stores-per-minute stores; beyond, 429 with Retry-After', async () => {
    const node = await fixture.startNode('store-quota', {
      args: ['--account-stores-per-minute', '3'],
    });
    try {
      for (let n = 1; n <= 3; n++) {
        const answer = await store(node, alice, `room-${n}`, parts([0, `s${n}`]));
        assert.equal(answer.status, 200, `store ${n}: ${answer.text}`);
      }
      const refused = await store(node, alice, 'room-1', parts([0, 'one too many']));
      assert.equal(refused.status, 429);
      assert.match(refused.json().error, /per minute/);
      const wait = Number(refused.headers['retry-after']);
      assert.ok(
        Number.isInteger(wait) && wait >= 1 && wait <= 60,
        `Retry-After: ${refused.headers['retry-after']}`,
      );
      // The refused store changed nothing.
      assert.deepEqual(await readRecord(node, alice, 'room-1'), parts([0, 's1']));
      // Refused at its header: a client that waits for "100 Continue" gets
      // the 429 instead and never sends its 16 MiB.
      const header =
        `POST /api/hereyouare?recordId=room-1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${alice}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${16 * 1024 * 1024}\r\nExpect: 100-continue\r\n\r\n`;
      const early = await rawExchange(node.port, header);
      assert.equal(rawStatus(early), 429, early.slice(0, 120));
      assert.doesNotMatch(early, /100 Continue/);
      // Another account, even on the same shared record, has its own allowance.
      assert.equal((await store(node, bob, 'room-1', parts([0, 'bob']))).status, 200);
      assert.deepEqual(await readRecord(node, alice, 'room-1'), parts([0, 'bob']));
      // Reads are not stores.
      assert.deepEqual(await readRecord(node, alice, 'room-2'), parts([0, 's2']));
    } finally {
      await node.kill();
    }
  });

  test('an account stores at most --account-bytes-per-minute bytes; the storing account is charged', async () => {
    const size = 400;
    // [bytes per minute, stores of `size` bytes served before the first 429]
    const cases = [
      [3 * size, 3],
      [3 * size - 1, 2],
    ];
    for (const [limit, served] of cases) {
      const node = await fixture.startNode(`byte-quota-${limit}`, {
        args: ['--max-body', '1K', '--account-bytes-per-minute', String(limit)],
      });
      try {
        // A bad body is refused before anything is charged.
        assert.equal((await store(node, alice, 'room-b', '{"parts":[')).status, 400);
        for (let n = 1; n <= served; n++) {
          const answer = await store(node, alice, 'room-b', payloadOfSize(size, `b${n}`));
          assert.equal(answer.status, 200, `limit ${limit}, store ${n}: ${answer.text}`);
        }
        const refused = await store(node, alice, 'room-b', payloadOfSize(size, 'over'));
        assert.equal(refused.status, 429, `limit ${limit}`);
        assert.ok(Number(refused.headers['retry-after']) >= 1);
        assert.deepEqual(
          await readRecord(node, alice, 'room-b'),
          payloadOfSize(size, `b${served}`),
        );
        // Bob stores to the same shared record on his own allowance.
        assert.equal((await store(node, bob, 'room-b', payloadOfSize(size, 'bob'))).status, 200);
      } finally {
        await node.kill();
      }
    }
    const tooSmall = await runCli([
      'serve',
      '--listen',
      '127.0.0.1:0',
      '--data',
      fixture.dir.join('never'),
      '--secret-file',
      fixture.secret,
      '--max-body',
      '64K',
      '--account-bytes-per-minute',
      '32K',
    ]);
    assert.equal(tooSmall.code, 2);
    assert.match(tooSmall.stderr, /account-bytes-per-minute must be at least max-body/);
  });

  test('a full disk: stores get 507 and are counted, reads go on, nothing acknowledged is lost, room again without a restart', async (t) => {
    if (skipUnless(t, 'sqlite', "the shim fills the disk under SQLite's files")) return;
    // The node runs with a shim that fails writes to its database files
    // with ENOSPC while the file `flag` exists.
    assert.ok(FULL_DISK_PRELOAD, 'set VONDREL_FULL_DISK_PRELOAD to the full-disk shim');
    const flag = fixture.dir.join('disk-is-full');
    const env = { LD_PRELOAD: FULL_DISK_PRELOAD, VONDREL_FULL_DISK_FLAG: flag };
    let node = await fixture.startNode('full-disk', { env });
    try {
      const before = parts([0, 'acknowledged before'], [1, 'the disk filled']);
      assert.equal((await store(node, alice, 'room-f', before)).status, 200);
      assert.equal((await store(node, alice, 'keychain', parts([0, 'alice keys']))).status, 200);

      await writeFile(flag, '');
      // Stores declare their length, as a page's fetch does (a chunked body
      // would hold the largest allowed of its account's share).
      const declared = (token, id, payload) =>
        store(node, token, id, payload, {
          headers: { 'Content-Length': String(Buffer.byteLength(JSON.stringify(payload))) },
        });
      const refusals = [
        declared(alice, 'room-f', parts([0, 'not on disk'])),
        declared(bob, 'room-new', parts([0, 'not on disk either'])),
        // Large enough to spill SQLite's page cache while the store runs.
        declared(alice, 'room-large', parts([0, 'z'.repeat(4 * 1024 * 1024)])),
        ...Array.from({ length: 5 }, (_, n) =>
          declared(bob, `room-burst-${n}`, parts([0, 'burst'])),
        ),
      ];
      for (const answer of await Promise.all(refusals)) {
        assert.equal(answer.status, 507, answer.text);
        assert.match(answer.json().error, /disk is full/);
      }
      // Reads go on, and hold what was acknowledged.
      assert.deepEqual(await readRecord(node, alice, 'room-f'), before);
      assert.deepEqual(await readRecord(node, alice, 'keychain'), parts([0, 'alice keys']));
      assert.deepEqual(await readRecord(node, bob, 'room-new'), {});
      const text = await metrics(node);
      assert.equal(metricValue(text, 'vondrel_disk_full_refusals_total'), refusals.length);
      assert.equal(
        metricValue(text, 'vondrel_http_requests_total', 'route="hereyouare",status="507"'),
        refusals.length,
      );
      assert.equal(
        metricValue(text, 'vondrel_http_requests_total', 'route="hereyouare",status="500"'),
        undefined,
      );
      const fullLines = node.logLines().filter((line) => line.event === 'disk_full');
      assert.equal(fullLines.length, 1, 'one log line for the disk filling up, not one per store');

      // Started again while the disk is still full: it serves reads and refuses stores.
      await node.kill();
      node = await fixture.startNode('full-disk', { env });
      assert.deepEqual(await readRecord(node, alice, 'room-f'), before);
      const stillFull = await store(node, alice, 'room-f', parts([0, 'still no room']));
      assert.equal(stillFull.status, 507, stillFull.text);
      assert.equal(metricValue(await metrics(node), 'vondrel_disk_full_refusals_total'), 1);

      await rm(flag);
      const after = parts([0, 'stored once there was room']);
      assert.equal((await store(node, alice, 'room-f', after)).status, 200);
      assert.equal((await store(node, bob, 'room-new', parts([0, 'now on disk']))).status, 200);
      assert.deepEqual(await readRecord(node, alice, 'room-f'), after);
      const events = node.logLines().map((line) => line.event);
      assert.equal(events.filter((e) => e === 'disk_full').length, 1);
      assert.equal(events.filter((e) => e === 'disk_writable').length, 1);
      assert.ok(!events.includes('storage_error'), events.join(','));

      // All of it on disk: killed and started again without the shim.
      await node.kill();
      node = await fixture.startNode('full-disk');
      assert.deepEqual(await readRecord(node, alice, 'room-f'), after);
      assert.deepEqual(await readRecord(node, alice, 'keychain'), parts([0, 'alice keys']));
      assert.deepEqual(await readRecord(node, bob, 'room-new'), parts([0, 'now on disk']));
      assert.deepEqual(await readRecord(node, alice, 'room-large'), {});
      // The refused store took no version: 1 acknowledged, then 2.
      const listed = await runCli([
        'history',
        'list',
        ...(await fixture.storeArgs('full-disk')),
        '--record',
        'room-f',
      ]);
      assert.deepEqual(
        listed.stdout
          .trim()
          .split('\n')
          .map((l) => l.split('\t')[0]),
        ['2', '1'],
      );
    } finally {
      await rm(flag, { force: true });
      await node.kill();
    }
  });
});
