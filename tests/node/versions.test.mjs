// Record versions: every read and store names the record's version in this
// node (0 when it holds none), and a store with Vondrel-If-Version happens
// only while that is still the version, checked where the store is written:
// of stores racing from one version exactly one wins, on one node process or
// on two processes sharing one PostgreSQL database. A restore is a new
// version; a refused store stores, announces and keeps nothing. A read with
// before=N answers the newest version older than N the node still holds.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  ListenStream,
  apiUrl,
  bearer,
  ifVersion,
  parts,
  recordVersion,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { runCli } from '../../testkit/nodes.mjs';
import { STORE, useNodeFixture } from './harness/fixture.mjs';

describe('record versions', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let node;
  let alice;
  let bob;

  before(async () => {
    node = await fixture.startNode('data');
    ({ alice, bob } = fixture.tokens);
  });

  /** GET /api/getcurrent as { version, body }; fails unless it answers 200. */
  async function read(recordId, { token = alice, on = node } = {}) {
    const answer = await request(apiUrl(on, 'getcurrent', recordId), { headers: bearer(token) });
    assert.equal(answer.status, 200, answer.text);
    return { version: recordVersion(answer), body: answer.json() };
  }

  test('reads and stores name the version: 0 for nothing held, then each store’s, per namespace', async () => {
    // Twice: the second read may come from memory.
    for (let n = 0; n < 2; n++) assert.deepEqual(await read('room-v'), { version: 0, body: {} });
    for (const n of [1, 2, 3]) {
      const stored = await store(node, alice, 'room-v', parts([0, `v${n}`]));
      assert.equal(stored.status, 200, stored.text);
      assert.deepEqual(stored.json(), { ok: true, version: n });
      assert.equal(recordVersion(stored), n);
      for (const token of [alice, bob])
        assert.deepEqual(await read('room-v', { token }), {
          version: n,
          body: parts([0, `v${n}`]),
        });
    }
    // Each account's keychain is a record of its own, counted on its own.
    const aliceKeys = await store(node, alice, 'keychain', parts([0, 'a']), {
      headers: ifVersion(0),
    });
    assert.equal(aliceKeys.status, 200, aliceKeys.text);
    assert.deepEqual(await read('keychain', { token: bob }), { version: 0, body: {} });
    const bobKeys = await store(node, bob, 'keychain', parts([0, 'b']), { headers: ifVersion(0) });
    assert.equal(bobKeys.status, 200, bobKeys.text);
    assert.equal(recordVersion(bobKeys), 1);
  });

  test('a conditional store happens only from the current version; a refused one changes and announces nothing', async () => {
    const quiet = await fixture.startNode('conditional');
    const stream = await ListenStream.open(quiet, alice, 'room-if');
    try {
      // [Vondrel-If-Version (null: none), status, version answered]
      const steps = [
        [1, 409, 0], // nothing held: nothing to replace, and nothing is created
        [0, 200, 1],
        [0, 409, 1],
        [1, 200, 2],
        [1, 409, 2], // a version gone by
        [3, 409, 2], // a version not yet made
        [2 ** 53, 409, 2],
        [null, 200, 3], // no condition: stored as ever
        [3, 200, 4],
      ];
      let held = {};
      for (const [n, [expected, status, version]] of steps.entries()) {
        const what = `step ${n}, If-Version ${expected}`;
        const body = parts([0, `step ${n}`]);
        const headers = expected === null ? {} : ifVersion(expected);
        const answer = await store(quiet, alice, 'room-if', body, { headers });
        assert.equal(answer.status, status, `${what}: ${answer.text}`);
        assert.equal(recordVersion(answer), version, what);
        assert.deepEqual(
          answer.json(),
          status === 200 ? { ok: true, version } : { error: 'the record has changed', version },
          what,
        );
        if (status === 200) held = body;
        assert.deepEqual(await read('room-if', { on: quiet }), { version, body: held }, what);
      }
      const listed = await runCli([
        'history',
        'list',
        ...(await fixture.storeArgs('conditional')),
        '--record',
        'room-if',
      ]);
      assert.equal(listed.code, 0, listed.stderr);
      const versions = listed.stdout
        .trim()
        .split('\n')
        .map((line) => line.split('\t')[0]);
      assert.deepEqual(versions, ['4', '3', '2', '1']);

      // SIGTERM: every update announced before it goes out before the stream ends.
      assert.deepEqual(await quiet.stop('SIGTERM'), { code: 0, signal: null });
      assert.equal(await stream.waitForEnd(), 'ended');
      assert.equal(stream.updates(), 4, 'one update per store made');
    } finally {
      stream.close();
      await quiet.kill();
    }
  });

  test('a restore is a new version: a store from the version before it is refused', async () => {
    for (const text of ['first', 'second'])
      assert.equal((await store(node, alice, 'room-restore', parts([0, text]))).status, 200);
    const restored = await runCli([
      'history',
      'restore',
      ...(await fixture.storeArgs('data')),
      ...['--record', 'room-restore', '--version', '1'],
    ]);
    assert.equal(restored.code, 0, restored.stderr);
    assert.deepEqual(await read('room-restore'), { version: 3, body: parts([0, 'first']) });
    const stale = await store(node, alice, 'room-restore', parts([0, 'lost']), {
      headers: ifVersion(2),
    });
    assert.equal(stale.status, 409, stale.text);
    assert.equal(recordVersion(stale), 3);
    const merged = await store(node, alice, 'room-restore', parts([0, 'merged']), {
      headers: ifVersion(3),
    });
    assert.equal(merged.status, 200, merged.text);
    assert.equal(recordVersion(merged), 4);
  });

  test('before=N answers the newest version older than N still held: current, kept, restored, trimmed, per namespace', async () => {
    // `trimmed` keeps one earlier version.
    const trimmed = await fixture.startNode('trimmed', { args: ['--history', '1'] });
    try {
      const body = (recordId, version) => parts([0, `${recordId} v${version}`]);
      for (const on of [node, trimmed])
        for (const version of [1, 2, 3, 4]) {
          const stored = await store(on, alice, 'room-before', body('room-before', version));
          assert.equal(recordVersion(stored), version, stored.text);
        }
      for (const version of [1, 2]) {
        const stored = await store(trimmed, alice, 'keychain', body('keychain', version));
        assert.equal(recordVersion(stored), version, stored.text);
      }
      // On `trimmed` version 3, the only one kept, becomes version 5 (a restore
      // drops no earlier version: 3 and 4 are kept).
      const restored = await runCli([
        'history',
        'restore',
        ...(await fixture.storeArgs('trimmed')),
        ...['--record', 'room-before', '--version', '3'],
      ]);
      assert.equal(restored.code, 0, restored.stderr);

      // getcurrent with a `before` parameter per value given.
      const older = (on, token, recordId, ...values) =>
        request(
          apiUrl(on, 'getcurrent', recordId) +
            values.map((value) => `&before=${encodeURIComponent(value)}`).join(''),
          { headers: bearer(token) },
        );
      // [node, token, record, before, version answered (0: {}), the body's version]
      const cases = [
        [node, alice, 'room-before', 5, 4, 4], // the current one
        [node, alice, 'room-before', 2 ** 53, 4, 4],
        [node, alice, 'room-before', 4, 3, 3],
        [node, alice, 'room-before', 2, 1, 1],
        [node, alice, 'room-before', 1, 0],
        [node, bob, 'room-before', 4, 3, 3], // a shared record: any account's history
        [node, alice, 'room-never', 5, 0],
        [trimmed, alice, 'room-before', 6, 5, 3], // a restore is a version like any other
        [trimmed, alice, 'room-before', 5, 4, 4],
        [trimmed, alice, 'room-before', 4, 3, 3],
        [trimmed, alice, 'room-before', 3, 0], // 1 and 2 were trimmed
        [trimmed, alice, 'room-before', 2, 0],
        [trimmed, alice, 'keychain', 3, 2, 2],
        [trimmed, alice, 'keychain', 2, 1, 1],
        [trimmed, bob, 'keychain', 3, 0], // bob's keychain is his own: never stored
      ];
      for (const [on, token, recordId, before, version, bodyVersion] of cases) {
        const what = `${on === node ? 'node' : 'trimmed'}, ${token === bob ? 'bob' : 'alice'}, ${recordId}, before=${before}`;
        const answer = await older(on, token, recordId, before);
        assert.equal(answer.status, 200, `${what}: ${answer.text}`);
        assert.equal(recordVersion(answer), version, what);
        assert.deepEqual(answer.json(), version === 0 ? {} : body(recordId, bodyVersion), what);
      }
      // The plain read still answers the current version.
      assert.deepEqual(await read('room-before', { on: trimmed }), {
        version: 5,
        body: body('room-before', 3),
      });

      for (const value of ['0', '-1', 'x', '1.5', '01', ' 5', '9007199254740993', '']) {
        const answer = await older(node, alice, 'room-before', value);
        assert.equal(answer.status, 400, `"${value}": ${answer.text}`);
        assert.match(answer.json().error, /before/, value);
      }
      const twice = await older(node, alice, 'room-before', 3, 3);
      assert.equal(twice.status, 400, twice.text);
      assert.match(twice.json().error, /before given more than once/);
    } finally {
      await trimmed.kill();
    }
  });

  test('a malformed or repeated Vondrel-If-Version is refused with 400 and changes nothing', async () => {
    await store(node, alice, 'room-bad-if', parts([0, 'kept']));
    const changed = parts([0, 'changed']);
    for (const value of [
      '',
      'one',
      '-1',
      '+1',
      '01',
      '1.0',
      '1e3',
      '0x1',
      '9007199254740993',
      '1, 1',
    ]) {
      const answer = await store(node, alice, 'room-bad-if', changed, {
        headers: { 'Vondrel-If-Version': value },
      });
      assert.equal(answer.status, 400, `"${value}": ${answer.text}`);
      assert.match(answer.json().error, /Vondrel-If-Version/, value);
    }
    // Like two Authorization headers: refused, and the connection is closed.
    const twice = await store(node, alice, 'room-bad-if', changed, {
      headers: { 'Vondrel-If-Version': ['1', '1'] },
    });
    assert.equal(twice.status, 400, twice.text);
    assert.match(twice.json().error, /more than one Vondrel-If-Version/);
    assert.equal(twice.headers.connection, 'close');
    assert.deepEqual(await read('room-bad-if'), { version: 1, body: parts([0, 'kept']) });
  });

  test('of stores racing from one version exactly one wins, and every other is told the winner’s version', async () => {
    // On PostgreSQL the racers go through two node processes on one database.
    const nodes = [node];
    if (STORE === 'postgresql') nodes.push(await fixture.startNode('data-2', { storeOf: 'data' }));
    const RACERS = 16;
    try {
      // Round 0 races to create the record (If-Version 0).
      for (let version = 0; version < 4; version++) {
        const answers = await Promise.all(
          Array.from({ length: RACERS }, (_, k) => {
            const body = JSON.stringify(parts([0, `from ${version}, racer ${k}`]));
            // With its length declared, a body holds only its own bytes of the
            // account's share of waiting bodies (a chunked one holds --max-body).
            const headers = { ...ifVersion(version), 'Content-Length': Buffer.byteLength(body) };
            return store(nodes[k % nodes.length], k % 2 ? alice : bob, 'room-race', body, {
              headers,
            });
          }),
        );
        const statuses = answers.map((a) => a.status);
        const winners = statuses.flatMap((status, k) => (status === 200 ? [k] : []));
        assert.equal(winners.length, 1, `from ${version}: ${statuses}`);
        assert.equal(statuses.filter((s) => s === 409).length, RACERS - 1, `${statuses}`);
        assert.deepEqual(
          answers.map((a) => recordVersion(a)),
          Array(RACERS).fill(version + 1),
        );
        for (const on of nodes) {
          assert.deepEqual(await read('room-race', { on }), {
            version: version + 1,
            body: parts([0, `from ${version}, racer ${winners[0]}`]),
          });
        }
      }
    } finally {
      for (const extra of nodes.slice(1)) await extra.kill();
    }
  });

  test('a read’s version is the version of the body it carries, with reads racing stores', async () => {
    const STORES = 150;
    let storing = true;
    const writer = (async () => {
      try {
        for (let version = 0; version < STORES; version++) {
          const answer = await store(node, alice, 'room-pair', parts([0, `v${version + 1}`]), {
            headers: ifVersion(version),
          });
          assert.equal(answer.status, 200, answer.text);
        }
      } finally {
        storing = false;
      }
    })();
    const reader = async () => {
      let seen = 0;
      let reads = 0;
      while (storing) {
        const { version, body } = await read('room-pair');
        assert.deepEqual(body, version === 0 ? {} : parts([0, `v${version}`]));
        assert.ok(version >= seen, `version ${version} read after ${seen}`);
        seen = version;
        reads++;
      }
      return reads;
    };
    const [, ...reads] = await Promise.all([writer, reader(), reader(), reader()]);
    assert.ok(reads.every((n) => n > 0));
    assert.deepEqual(await read('room-pair'), {
      version: STORES,
      body: parts([0, `v${STORES}`]),
    });
  });

  test('a refused store counts among the account’s stores for the minute, but its bytes are given back', async () => {
    const limited = await fixture.startNode('quota', {
      args: [
        ...['--account-stores-per-minute', '3'],
        ...['--max-body', '1024', '--account-bytes-per-minute', '1024'],
      ],
    });
    try {
      const body = parts([0, 'x'.repeat(400)]); // three do not fit the minute's bytes
      const steps = [
        [5, 409],
        [5, 409],
        [null, 200], // the refused stores' bytes came back
        [null, 429], // three stores made, two of them refused
      ];
      for (const [n, [expected, status]] of steps.entries()) {
        const headers = expected === null ? {} : ifVersion(expected);
        const answer = await store(limited, alice, 'room-quota', body, { headers });
        assert.equal(answer.status, status, `step ${n}: ${answer.text}`);
      }
    } finally {
      await limited.kill();
    }
  });
});
