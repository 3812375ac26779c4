// Several node processes on one PostgreSQL database serve one node slot:
// what is stored through one is read and announced through the others, no
// acknowledged store is lost when one is killed, and a database that goes
// away (at start or later) gives 503s and a failing /healthz until it is
// back, then everything works again without a restart.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  ListenStream,
  apiUrl,
  bearer,
  parts,
  readRecord,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { onlyWith, useNodeFixture } from './harness/fixture.mjs';
import { announcements, namedAnnouncements } from './harness/listen_events.mjs';
import { runCli } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';

const skip = onlyWith('postgresql', 'several processes share a PostgreSQL database');

describe('node processes on one PostgreSQL database', { skip }, () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let alice;
  let bob;

  before(() => {
    ({ alice, bob } = fixture.tokens);
  });

  /** Two nodes on database `name`, each with a data folder of its own. */
  async function twoNodes(name, args = []) {
    const start = (folder) => fixture.startNode(`${name}-${folder}`, { storeOf: name, args });
    return [await start('a'), await start('b')];
  }

  test('a store through one process is read and announced through the other', async () => {
    const [a, b] = await twoNodes('pair');
    const streams = [];
    try {
      const onB = await ListenStream.open(b, alice, 'room-pair');
      const onA = await ListenStream.open(a, bob, 'room-pair');
      const otherOnB = await ListenStream.open(b, alice, 'room-other');
      const keysOnB = await ListenStream.open(b, bob, 'keychain');
      streams.push(onB, onA, otherOnB, keysOnB);

      const first = parts([0, 'through a'], [1, 'second part']);
      const stored = await store(a, alice, 'room-pair', first);
      assert.equal(stored.status, 200, stored.text);
      assert.equal(stored.json().version, 1);
      assert.deepEqual(await readRecord(b, bob, 'room-pair'), first);
      await onB.waitUntil((s) => s.updates() === 1, { what: "a's store announced on b" });
      await onA.waitUntil((s) => s.updates() === 1, { what: "a's store announced on a" });

      const second = parts([0, 'through b']);
      assert.equal((await store(b, bob, 'room-pair', second)).json().version, 2);
      assert.deepEqual(await readRecord(a, alice, 'room-pair'), second);
      await onA.waitUntil((s) => s.updates() === 2, { what: "b's store announced on a" });
      await onB.waitUntil((s) => s.updates() === 2, { what: "b's store announced on b" });

      // Keychains stay per account across processes.
      assert.equal((await store(a, alice, 'keychain', parts([0, 'alice keys']))).status, 200);
      assert.deepEqual(await readRecord(b, bob, 'keychain'), {});
      assert.deepEqual(await readRecord(b, alice, 'keychain'), parts([0, 'alice keys']));

      // An operator's restore, from a process of its own, reaches both.
      const restored = await runCli([
        'history',
        'restore',
        ...(await fixture.storeArgs('pair')),
        '--record',
        'room-pair',
        '--version',
        '1',
      ]);
      assert.equal(restored.code, 0, restored.stderr);
      assert.match(restored.stdout, /as version 3/);
      await onA.waitUntil((s) => s.updates() === 3, { what: 'the restore announced on a' });
      await onB.waitUntil((s) => s.updates() === 3, { what: 'the restore announced on b' });
      assert.deepEqual(await readRecord(b, alice, 'room-pair'), first);

      // Each store was announced once on each process, to its record's listeners only.
      const after = parts([0, 'last']);
      assert.equal((await store(b, alice, 'room-pair', after)).status, 200);
      await onA.waitUntil((s) => s.updates() === 4, { what: 'the last store on a' });
      await onB.waitUntil((s) => s.updates() === 4, { what: 'the last store on b' });
      assert.equal(otherOnB.updates(), 0);
      assert.equal(keysOnB.updates(), 0);
      // A process names the version of the stores it made itself; another
      // process's store or a restore goes out naming none, and does not
      // leave the version named before it standing.
      const ids = (stream) => announcements(stream.text).map(({ id }) => id);
      assert.deepEqual(ids(onA), ['1', '', '', '']);
      assert.deepEqual(ids(onB), ['', '2', '', '4']);
    } finally {
      for (const s of streams) s.close();
      await a.kill();
      await b.kill();
    }
  });

  test("a store through one process is announced, named, on another's stream of several records", async () => {
    const [a, b] = await twoNodes('many');
    const many = await ListenStream.open(b, alice, ['room-x', 'room-y', 'keychain']);
    try {
      assert.equal(many.status, 200);
      const stored = async (node, token, recordId) => {
        const answer = await store(node, token, recordId, parts([0, recordId]));
        assert.equal(answer.status, 200, answer.text);
        return answer.json().version;
      };
      await stored(a, alice, 'room-y');
      await stored(a, bob, 'keychain'); // not alice's
      await stored(a, alice, 'keychain');
      // Notifications from a reach b when they reach it: b's own store after them.
      await many.waitUntil((s) => namedAnnouncements(s.text).length >= 2, {
        what: "a's stores announced on b",
      });
      const own = await stored(b, alice, 'room-x');
      await many.waitUntil((s) => namedAnnouncements(s.text).length >= 3, {
        what: 'three announcements on b',
      });
      // b knows the version only of its own store.
      assert.deepEqual(namedAnnouncements(many.text), [
        { record: 'room-y', id: '' },
        { record: 'keychain', id: '' },
        { record: 'room-x', id: String(own) },
      ]);
    } finally {
      many.close();
      await a.kill();
      await b.kill();
    }
  });

  test('stores of the same records through two processes at once each get a version of their own', async () => {
    // Bodies go chunked: each reserves --max-body until stored.
    const [a, b] = await twoNodes('race', ['--history', '1000', '--max-body', '64K']);
    try {
      // a stores the records in one order, b in the other: their
      // transactions (several stores each) lock them in opposite orders.
      const records = ['room-race-0', 'room-race-1', 'room-race-2', 'room-race-3'];
      const perRecord = 12;
      const storeAll = (node, label, order) =>
        Promise.all(
          Array.from({ length: perRecord * records.length }, (_, n) =>
            store(node, alice, order[n % order.length], parts([0, `${label} ${n}`])),
          ),
        );
      const stored = await Promise.all([
        storeAll(a, 'a', records),
        storeAll(b, 'b', [...records].reverse()),
      ]);
      const versions = new Map(records.map((id) => [id, []]));
      for (const [answers, order] of [
        [stored[0], records],
        [stored[1], [...records].reverse()],
      ]) {
        answers.forEach((answer, n) => {
          assert.equal(answer.status, 200, answer.text);
          versions.get(order[n % order.length]).push(answer.json().version);
        });
      }
      for (const id of records) {
        assert.deepEqual(
          versions.get(id).sort((x, y) => x - y),
          Array.from({ length: 2 * perRecord }, (_, n) => n + 1),
          id,
        );
        const listed = await runCli([
          'history',
          'list',
          ...(await fixture.storeArgs('race')),
          '--record',
          id,
        ]);
        assert.equal(listed.code, 0, listed.stderr);
        assert.equal(listed.stdout.trim().split('\n').length, 2 * perRecord, id);
      }
    } finally {
      await a.kill();
      await b.kill();
    }
  });

  test('kill -9 of either process under stores loses no acknowledged store', async () => {
    const [a, b] = await twoNodes('killed');
    const nodes = { a, b };
    try {
      for (const victim of ['a', 'b']) {
        const survivor = victim === 'a' ? 'b' : 'a';
        // Each writer stores record `${victim}-w` version after version
        // through the victim, until the victim has acknowledged 150 stores.
        const writers = 8;
        const acknowledged = new Array(writers).fill(0);
        let total = 0;
        let killing = null;
        const writer = async (w) => {
          for (let version = 1; version <= 100 && !killing; version++) {
            let answer;
            try {
              answer = await store(
                nodes[victim],
                alice,
                `${victim}-${w}`,
                parts([0, `v${version}`]),
              );
            } catch {
              return;
            }
            if (answer.status !== 200) return;
            acknowledged[w] = version;
            if (++total === 150) killing = nodes[victim].kill();
          }
        };
        await Promise.all(Array.from({ length: writers }, (_, w) => writer(w)));
        await (killing ?? nodes[victim].kill());
        assert.ok(total >= 150, `only ${total} stores were acknowledged`);
        const lost = [];
        for (let w = 0; w < writers; w++) {
          const held = await readRecord(nodes[survivor], bob, `${victim}-${w}`);
          const version = Number(/^v(\d+)$/.exec(held.parts?.[0]?.d ?? '')?.[1] ?? 0);
          // The acknowledged version, or the one after it (committed, its
          // acknowledgement cut off by the kill).
          if (version !== acknowledged[w] && version !== acknowledged[w] + 1)
            lost.push(`${victim}-${w}: acknowledged ${acknowledged[w]}, found ${version}`);
        }
        assert.deepEqual(lost, [], 'acknowledged stores were lost');
        nodes[victim] = await fixture.startNode(`killed-${victim}`, { storeOf: 'killed' });
      }
    } finally {
      await nodes.a.kill();
      await nodes.b.kill();
    }
  });

  test('the database restarted under running nodes: 503 and a failing /healthz meanwhile, then all works again by itself', async () => {
    const [a, b] = await twoNodes('restart');
    const streams = [];
    try {
      assert.equal((await store(a, alice, 'room-restart', parts([0, 'before']))).status, 200);
      const onB = await ListenStream.open(b, alice, 'room-restart');
      streams.push(onB);

      await fixture.postgres.stop();
      for (const node of [a, b]) {
        // Several refused requests, one log line for the outage.
        for (let n = 0; n < 3; n++) {
          const read = await request(apiUrl(node, 'getcurrent', 'room-restart'), {
            headers: bearer(alice),
          });
          assert.equal(read.status, 503, read.text);
          assert.ok(read.headers['retry-after'], 'a 503 says when to retry');
          const stored = await store(node, alice, 'room-restart', parts([0, 'refused']));
          assert.equal(stored.status, 503, stored.text);
          assert.ok(stored.headers['retry-after']);
        }
        const health = await request(`${node.url}/healthz`);
        assert.equal(health.status, 503, health.text);
      }
      assert.equal(onB.outcome, null, 'listen streams stay open while the database is away');

      await fixture.postgres.start();
      for (const node of [a, b]) {
        await waitFor(async () => (await request(`${node.url}/healthz`)).status === 200, {
          timeoutMs: 20000,
          what: 'the node to find the database again',
        });
      }
      // b's listeners are told once b listens again: stores made while
      // it did not were not delivered to it.
      await onB.waitUntil((s) => s.updates() >= 1, { what: 'the resync after re-subscribing' });
      const resynced = onB.updates();
      assert.deepEqual(await readRecord(b, alice, 'room-restart'), parts([0, 'before']));
      const after = parts([0, 'after the restart']);
      const stored = await store(a, alice, 'room-restart', after);
      assert.equal(stored.status, 200, stored.text);
      assert.equal(stored.json().version, 2, 'the refused stores took no version');
      await onB.waitUntil((s) => s.updates() === resynced + 1, {
        what: "a's store announced on b after the restart",
      });
      assert.deepEqual(await readRecord(b, bob, 'room-restart'), after);

      for (const node of [a, b]) {
        const events = node.logLines().map((line) => line.event);
        assert.equal(events.filter((e) => e === 'database_unavailable').length, 1, events.join());
        assert.equal(events.filter((e) => e === 'database_available').length, 1, events.join());
      }
    } finally {
      for (const s of streams) s.close();
      await a.kill();
      await b.kill();
    }
  });

  test('a database whose schema a newer node wrote is refused at start', async () => {
    await fixture.storeArgs('newer');
    await fixture.postgres.query(
      'node_newer',
      'CREATE TABLE vondrel_schema (version BIGINT NOT NULL); INSERT INTO vondrel_schema VALUES (99)',
    );
    await assert.rejects(fixture.startNode('newer'), /newer vondrel-node \(schema 99\)/);
  });

  test('a database that is down at start: the node starts, answers 503, and serves once it is up', async () => {
    await fixture.storeArgs('late'); // an empty database: the node makes the schema
    await fixture.postgres.stop();
    let node;
    try {
      node = await fixture.startNode('late');
      const read = await request(apiUrl(node, 'getcurrent', 'room-late'), {
        headers: bearer(alice),
      });
      assert.equal(read.status, 503, read.text);
      assert.ok(read.headers['retry-after']);
      assert.equal((await store(node, alice, 'room-late', parts([0, 'x']))).status, 503);
      assert.equal((await request(`${node.url}/healthz`)).status, 503);
    } finally {
      await fixture.postgres.start();
    }
    try {
      await waitFor(async () => (await request(`${node.url}/healthz`)).status === 200, {
        timeoutMs: 20000,
        what: 'the node to find the database',
      });
      const stored = await store(node, alice, 'room-late', parts([0, 'late']));
      assert.equal(stored.status, 200, stored.text);
      assert.equal(stored.json().version, 1);
      assert.deepEqual(await readRecord(node, bob, 'room-late'), parts([0, 'late']));
      assert.equal(
        (await fixture.postgres.query('node_late', 'SELECT version FROM vondrel_schema')).trim(),
        '2',
      );
      const events = node.logLines().map((line) => line.event);
      assert.equal(events.filter((e) => e === 'database_unavailable').length, 1, events.join());
    } finally {
      await node?.kill();
    }
  });
});
