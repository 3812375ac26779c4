// Listen streams: an event stream per record that carries "data: UPDATE"
// for each store of that record (same namespace), named by the record's
// version after the store ("id: N"), and keep-alive comments when idle;
// closed streams are noticed; each account has a limit.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { ListenStream, parts, recordVersion, request, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { announcedVersions } from './harness/listen_events.mjs';
import { waitFor } from '../../testkit/wait.mjs';

async function openStreams(node) {
  const text = (await request(`${node.metricsUrl}/metrics`)).text;
  const match = /^vondrel_listen_streams_open (\d+)$/m.exec(text);
  assert.ok(match, 'no vondrel_listen_streams_open in /metrics');
  return Number(match[1]);
}

describe('listen streams', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let alice;
  let bob;

  before(() => {
    ({ alice, bob } = fixture.tokens);
  });

  test("deliver one UPDATE per store to that record's listeners only, then end cleanly on SIGTERM", async () => {
    // Bodies sent without a length each hold --max-body until stored: a
    // small one lets the burst below in at once.
    const node = await fixture.startNode('routing', { args: ['--max-body', '64K'] });
    const streams = [];
    try {
      const open = async (name, token, recordId) => {
        const stream = await ListenStream.open(node, token, recordId);
        streams.push(stream);
        return [name, stream];
      };
      const listeners = Object.fromEntries([
        await open('roomA-alice', alice, 'room-a'),
        await open('roomA-bob', bob, 'room-a'),
        await open('roomA-alice-again', alice, 'room-a'),
        await open('roomB-alice', alice, 'room-b'),
        await open('keychain-alice', alice, 'keychain'),
        await open('keychain-bob', bob, 'keychain'),
        await open('similar-id', alice, 'room-a '),
      ]);
      for (const [name, stream] of Object.entries(listeners)) {
        assert.equal(stream.status, 200, name);
        assert.match(stream.headers['content-type'], /^text\/event-stream/, name);
        assert.equal(stream.headers['cache-control'], 'no-cache', name);
      }

      // The versions each store answered, per record.
      const answered = { 'room-a': [], keychain: [] };
      const stored = async (token, recordId, payload) => {
        const answer = await store(node, token, recordId, payload);
        assert.equal(answer.status, 200, answer.text);
        answered[recordId].push(recordVersion(answer));
      };
      await stored(alice, 'room-a', parts([0, 'a1']));
      await stored(bob, 'room-a', parts([0, 'a2']));
      await stored(alice, 'keychain', parts([0, 'k1']));
      // Stores at once: their announcements come from several connections
      // and may be written together.
      await Promise.all(
        Array.from({ length: 10 }, (_, i) =>
          stored(i % 2 ? alice : bob, 'room-a', parts([0, `burst ${i}`])),
        ),
      );
      for (const name of ['roomA-alice', 'roomA-bob', 'roomA-alice-again']) {
        await listeners[name].waitUntil((s) => s.updates() >= 12, {
          what: `twelve updates on ${name}`,
        });
      }
      await listeners['keychain-alice'].waitUntil((s) => s.updates() >= 1, {
        what: "alice's keychain update",
      });

      // SIGTERM: the node writes every update it announced before the stop,
      // ends each stream properly, and exits 0. The counts are then final.
      const status = await node.stop('SIGTERM');
      assert.deepEqual(status, { code: 0, signal: null });
      for (const [name, stream] of Object.entries(listeners)) {
        assert.equal(await stream.waitForEnd(), 'ended', `${name} was not ended properly`);
      }
      const counts = Object.fromEntries(
        Object.entries(listeners).map(([name, s]) => [name, s.updates()]),
      );
      assert.deepEqual(counts, {
        'roomA-alice': 12,
        'roomA-bob': 12,
        'roomA-alice-again': 12,
        'roomB-alice': 0,
        'keychain-alice': 1,
        'keychain-bob': 0,
        'similar-id': 0,
      });
      // Each announcement names a version a store of its record answered:
      // by the time the k-th goes out, k stores are known, so it names at
      // least the k-th lowest of them (the newest known when several went
      // out together). Names never go down and end at the newest version.
      const recordOf = { roomA: 'room-a', keychain: 'keychain' };
      for (const [name, stream] of Object.entries(listeners)) {
        assert.ok(/(^|\n\n)$/.test(stream.text), `${name} ended inside an event`);
        const versions = announcedVersions(stream.text);
        const record = recordOf[name.split('-')[0]];
        if (counts[name] === 0) {
          assert.deepEqual(versions, [], name);
          continue;
        }
        const ascending = answered[record].toSorted((x, y) => x - y);
        assert.equal(versions.length, ascending.length, name);
        versions.forEach((version, k) => {
          assert.ok(ascending.includes(version), `${name}: ${version} was not answered`);
          assert.ok(version >= ascending[k], `${name}: announcement ${k} names ${version}`);
          if (k > 0) assert.ok(version >= versions[k - 1], `${name}: ${versions} went down`);
        });
        assert.equal(versions.at(-1), ascending.at(-1), name);
      }
      const logged = node
        .logLines()
        .filter((l) => l.event === 'request' && l.path === '/api/listen');
      assert.equal(logged.length, 7);
      assert.ok(node.logLines().some((l) => l.event === 'stopped'));
    } finally {
      for (const stream of streams) stream.close();
      await node.kill();
    }
  });

  test('send keep-alive comments while idle', async () => {
    const node = await fixture.startNode('keepalive', { args: ['--keep-alive', '1'] });
    const stream = await ListenStream.open(node, alice, 'quiet-room');
    try {
      await stream.waitUntil((s) => s.text.split(': keep-alive\n\n').length - 1 >= 2, {
        what: 'two keep-alive comments',
      });
      assert.equal(stream.updates(), 0);
      assert.equal(stream.outcome, null);
    } finally {
      stream.close();
      await node.kill();
    }
  });

  test('are removed when the client goes away, and limited per account', async () => {
    const node = await fixture.startNode('limits', { args: ['--max-listeners-per-account', '2'] });
    const streams = [];
    try {
      streams.push(await ListenStream.open(node, alice, 'room-1'));
      streams.push(await ListenStream.open(node, alice, 'room-2'));
      assert.equal(await openStreams(node), 2);

      const refused = await request(`${node.url}/api/listen?recordId=room-3`, {
        headers: { Authorization: `Bearer ${alice}` },
      });
      assert.equal(refused.status, 429, refused.text);
      assert.equal(typeof refused.json().error, 'string');
      // Another account has its own allowance.
      streams.push(await ListenStream.open(node, bob, 'room-3'));
      assert.equal(streams[2].status, 200);

      streams[0].close();
      await waitFor(async () => (await openStreams(node)) === 2, {
        what: 'the closed stream to be removed',
      });
      const again = await ListenStream.open(node, alice, 'room-1');
      streams.push(again);
      assert.equal(again.status, 200);

      // The stream that replaced the closed one gets updates; the closed one's place is gone.
      await store(node, bob, 'room-1', parts([0, 'x']));
      await again.waitUntil((s) => s.updates() === 1, { what: 'an update on the reopened stream' });
    } finally {
      for (const stream of streams) stream.close();
      await node.kill();
    }
  });

  test('HTTP/1.0 clients get the stream without chunking', async () => {
    const node = await fixture.startNode('http10');
    const net = await import('node:net');
    const socket = net.connect(node.port, '127.0.0.1');
    let text = '';
    try {
      socket.on('data', (chunk) => {
        text += chunk.toString();
      });
      socket.write(
        `GET /api/listen?recordId=old-client HTTP/1.0\r\nAuthorization: Bearer ${alice}\r\n\r\n`,
      );
      await waitFor(() => text.includes('\r\n\r\n'), { what: 'the stream header' });
      assert.match(text, /^HTTP\/1\.0 200/);
      assert.doesNotMatch(text, /transfer-encoding/i);
      const version = recordVersion(await store(node, alice, 'old-client', parts([0, 'x'])));
      await waitFor(() => text.endsWith(`\r\n\r\nid: ${version}\ndata: UPDATE\n\n`), {
        what: 'an unframed update naming the version',
      });
    } finally {
      socket.destroy();
      await node.kill();
    }
  });
});
