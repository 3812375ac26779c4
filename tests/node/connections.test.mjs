// Connections under hostile load: caps in all and per client address
// (refused at once with 503, logged once per burst), running out of
// descriptors, a connection's life and requests, slow headers and bodies,
// and listen streams whose client stopped reading. Each limit is set low
// for its test; different client addresses are 127.0.0.x source addresses.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { promisify } from 'node:util';
import { before, describe, test } from 'node:test';

import { ListenStream, apiUrl, parts, request, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { RawConnection, pause } from './harness/raw_connection.mjs';

const STALLED_LISTENER = process.env.VONDREL_STALLED_LISTENER;
const HEALTH_REQUEST = 'GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n';

async function metric(node, name, labels = '') {
  const text = (await request(`${node.metricsUrl}/metrics`)).text;
  const escaped = `${name}${labels ? `{${labels}}` : ''}`.replace(/[{}"\\]/g, (c) => `\\${c}`);
  const match = new RegExp(`^${escaped} (\\d+)$`, 'm').exec(text);
  assert.ok(match, `no ${name}${labels} in /metrics`);
  return Number(match[1]);
}

/** Waits (bounded) until a fresh connection to `node` is served again. */
function servedAgain(node, what, timeoutMs = 10000) {
  return waitFor(
    async () => {
      try {
        return (await request(`${node.url}/healthz`)).status === 200;
      } catch {
        return false;
      }
    },
    { timeoutMs, what },
  );
}

function logEvents(node, event) {
  return node.logLines().filter((line) => line.event === event);
}

/** A connection from `localAddress` that has been served one request (so the node holds it). */
async function servedConnection(node, localAddress) {
  const connection = await RawConnection.open(node.port, { localAddress });
  connection.write(HEALTH_REQUEST);
  const answer = await connection.nextAnswer();
  assert.equal(answer.status, 200);
  return connection;
}

/** A connection from `localAddress` that the node turns away: its 503 and the close. */
async function assertRefused(node, localAddress) {
  const connection = await RawConnection.open(node.port, { localAddress });
  await connection.waitForClose();
  const answer = await connection.nextAnswer();
  assert.equal(answer.status, 503);
  assert.equal(answer.headers['retry-after'], '5');
  assert.deepEqual(JSON.parse(answer.body), { error: 'too many connections' });
}

describe('connections', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let alice;
  let bob;

  before(() => {
    ({ alice, bob } = fixture.tokens);
  });

  test('are capped per address and in all: the connection at a cap gets 503 at once, logged once; when all are taken the one idle longest makes room', async () => {
    const node = await fixture.startNode('caps', {
      args: ['--max-connections', '6', '--max-connections-per-address', '3'],
    });
    const held = [];
    const streams = [];
    try {
      // Per address: the third from 127.0.0.2 is served, the fourth refused;
      // another address is still served.
      for (let i = 0; i < 3; ++i) held.push(await servedConnection(node, '127.0.0.2'));
      const refusedFromAddress = 12;
      for (let i = 0; i < refusedFromAddress; ++i) await assertRefused(node, '127.0.0.2');

      // One burst of refusals, one line; the rest summed up later.
      const firsts = logEvents(node, 'connection_refused');
      assert.equal(firsts.length, 1, JSON.stringify(firsts));
      assert.equal(firsts[0].reason, 'max-connections-per-address');
      assert.equal(firsts[0].address, '127.0.0.2');
      const summary = await waitFor(() => logEvents(node, 'connection_refused_summary')[0], {
        timeoutMs: 20000,
        what: 'the refusals summary',
      });
      assert.equal(summary.count, refusedFromAddress - 1);

      // In all: three idle connections and three listen streams take the six
      // places; the seventh is served, and the connection idle longest (the
      // first from 127.0.0.2) is closed to make room.
      for (let i = 0; i < 3; ++i)
        streams.push(await ListenStream.open(node, alice, 'busy', { localAddress: '127.0.0.3' }));
      assert.deepEqual(
        streams.map((stream) => stream.status),
        [200, 200, 200],
      );
      held.push(await servedConnection(node, '127.0.0.4'));
      await held[0].waitForClose();
      assert.equal(held[1].closed || held[2].closed, false, 'only the one idle longest');
      assert.equal(await metric(node, 'vondrel_idle_connections_closed_total'), 1);

      // With every place busy, the next connection is refused.
      for (const connection of held.splice(0)) connection.destroy();
      await waitFor(
        async () => {
          const extra = await ListenStream.open(node, alice, 'busy', { localAddress: '127.0.0.5' });
          streams.push(extra);
          return (
            streams.filter((stream) => stream.status === 200 && stream.outcome === null).length ===
            6
          );
        },
        { what: 'six listen streams holding every place' },
      );
      await assertRefused(node, '127.0.0.6');

      // A connection that ends frees its place (the node notices the close).
      streams.find((stream) => stream.status === 200).close();
      const fresh = await waitFor(
        async () => {
          const connection = await RawConnection.open(node.port, { localAddress: '127.0.0.6' });
          connection.write(HEALTH_REQUEST);
          try {
            const answer = await connection.nextAnswer();
            return answer?.status === 200 ? connection : null;
          } catch {
            return null;
          } finally {
            if (connection.closed) connection.destroy();
          }
        },
        { what: 'a place freed by a closed connection' },
      );
      held.push(fresh);
      for (const connection of held.splice(0)) connection.destroy();
      for (const stream of streams.splice(0)) stream.close();

      await servedAgain(node, 'the held connections to close');
      assert.equal(
        await metric(
          node,
          'vondrel_connections_refused_total',
          'limit="max-connections-per-address"',
        ),
        refusedFromAddress,
      );
      assert.ok(
        (await metric(node, 'vondrel_connections_refused_total', 'limit="max-connections"')) >= 1,
      );
    } finally {
      for (const connection of held) connection.destroy();
      for (const stream of streams) stream.close();
      await node.stop();
    }
  });

  test('out of descriptors: accepts back off, log once, and the node recovers', async () => {
    const node = await fixture.startNode('descriptors');
    const clients = [];
    try {
      // Leave the node three descriptors more than it holds now.
      const inUse = readdirSync(`/proc/${node.pid}/fd`).length;
      const soft = (
        await promisify(execFile)('prlimit', [
          '--pid',
          String(node.pid),
          '--nofile',
          '--output',
          'SOFT',
          '--noheadings',
        ])
      ).stdout.trim();
      await promisify(execFile)('prlimit', ['--pid', String(node.pid), `--nofile=${inUse + 3}:`]);
      for (let i = 0; i < 10; ++i)
        clients.push(await RawConnection.open(node.port, { localAddress: '127.0.0.2' }));
      for (const client of clients) client.write(HEALTH_REQUEST);
      await waitFor(() => logEvents(node, 'accept_error').length > 0, {
        what: 'the accept error line',
      });
      await pause(1500); // accepts keep failing meanwhile
      assert.equal(logEvents(node, 'accept_error').length, 1);

      for (const client of clients.splice(0)) client.destroy();
      await promisify(execFile)('prlimit', ['--pid', String(node.pid), `--nofile=${soft}:`]);
      await servedAgain(node, 'the node to serve again', 15000);
      assert.ok(
        (await metric(node, 'vondrel_accept_errors_total')) >= 2,
        'the failed accepts were counted',
      );
      await waitFor(() => logEvents(node, 'accept_error_summary')[0], {
        timeoutMs: 20000,
        what: 'the accept errors summary',
      });
      assert.equal(logEvents(node, 'accept_error').length, 1);
    } finally {
      for (const client of clients) client.destroy();
      await node.stop();
    }
  });

  test('take at most max-requests-per-connection requests: the last answer says close', async () => {
    const node = await fixture.startNode('requests', {
      args: ['--max-requests-per-connection', '3'],
    });
    try {
      const connection = await RawConnection.open(node.port);
      for (let i = 1; i <= 3; ++i) {
        connection.write(HEALTH_REQUEST);
        const answer = await connection.nextAnswer();
        assert.equal(answer.status, 200);
        assert.equal(
          answer.headers.connection === 'close',
          i === 3,
          `request ${i}: ${JSON.stringify(answer.headers)}`,
        );
      }
      await connection.waitForClose();
    } finally {
      await node.stop();
    }
  });

  test('end at connection-lifetime, busy or idle, but a listen stream outlives it', async () => {
    const node = await fixture.startNode('lifetime', { args: ['--connection-lifetime', '2'] });
    try {
      // A connection that keeps asking: served until its life is over; then
      // its answer says close, or the node closes it between two requests.
      const busy = await RawConnection.open(node.port);
      let answers = 0;
      for (;;) {
        busy.write(HEALTH_REQUEST);
        const answer = await busy.nextAnswer();
        if (answer === null) break;
        assert.equal(answer.status, 200);
        ++answers;
        if (answer.headers.connection === 'close') break;
        assert.ok(answers < 200, 'the connection outlived its lifetime by far');
        await pause(100);
      }
      assert.ok(answers > 1, 'the first answers keep the connection');
      await busy.waitForClose();

      // An idle connection is closed when its life ends, well before the idle timeout.
      const idle = await servedConnection(node, '127.0.0.1');
      await idle.waitForClose();

      // A listen stream opened on a young connection stays open past the lifetime.
      const stream = await ListenStream.open(node, alice, 'lifetime-room');
      await pause(3000);
      assert.equal((await store(node, bob, 'lifetime-room', parts([0, 'AA']))).status, 200);
      await stream.waitUntil((s) => s.updates() === 1, { what: 'the update after the lifetime' });
      assert.equal(stream.outcome, null);
      stream.close();
    } finally {
      await node.stop();
    }
  });

  test('drop slow headers and slow bodies; a header or body in pieces within the limits is served', async () => {
    const node = await fixture.startNode('slow', {
      args: ['--header-timeout', '2', '--body-timeout', '2', '--body-min-rate', '1024'],
    });
    const body = JSON.stringify(parts([0, 'A'.repeat(4000)]));
    const storeHead = (length) =>
      `POST ${apiUrl(node, 'hereyouare', 'slow-room').slice(node.url.length)} HTTP/1.1\r\n` +
      `Host: node\r\nAuthorization: Bearer ${alice}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${length}\r\n\r\n`;
    try {
      // Served: a header in three pieces, and a body at about three times the minimum rate.
      const pieces = await RawConnection.open(node.port);
      for (const piece of ['GET /healthz HT', 'TP/1.1\r\nHost: no', 'de\r\n\r\n']) {
        pieces.write(piece);
        await pause(200);
      }
      assert.equal((await pieces.nextAnswer()).status, 200);
      pieces.write(storeHead(body.length));
      for (let at = 0; at < body.length; at += 300) {
        pieces.write(body.slice(at, at + 300));
        await pause(100);
      }
      assert.equal((await pieces.nextAnswer()).status, 200);
      pieces.destroy();

      // Dropped without an answer: nothing sent, half a header, a second
      // header that stops, a body far below the rate.
      const silent = await RawConnection.open(node.port);
      const halfHeader = await RawConnection.open(node.port);
      halfHeader.write('GET /healthz HTTP/1.1\r\nHo');
      const secondHeader = await servedConnection(node, '127.0.0.1');
      secondHeader.write('GET /heal');
      const slowBody = await RawConnection.open(node.port);
      slowBody.write(storeHead(body.length));
      let sent = 0;
      while (!slowBody.closed && sent < body.length) {
        slowBody.write(body.slice(sent, sent + 10));
        sent += 10;
        await pause(200);
      }
      for (const connection of [silent, halfHeader, secondHeader, slowBody]) {
        await connection.waitForClose();
        assert.ok(
          !/HTTP\/1\.1 (?!200)/.test(connection.received.toString('latin1')),
          'closed without an answer',
        );
      }
      assert.ok(sent < body.length, 'the slow body was cut before it was complete');
      const current = await request(apiUrl(node, 'getcurrent', 'slow-room'), {
        headers: { Authorization: `Bearer ${alice}` },
      });
      assert.deepEqual(current.json(), JSON.parse(body), 'the slow store changed nothing');
    } finally {
      await node.stop();
    }
  });

  test('serve a fresh client while one address holds its maximum of idle connections and another is slow', async () => {
    const perAddress = 20;
    const node = await fixture.startNode('pressure', {
      args: [
        '--max-connections-per-address',
        String(perAddress),
        '--header-timeout',
        '60',
        '--body-timeout',
        '60',
        '--body-min-rate',
        '1',
      ],
    });
    const held = [];
    let dribbling = true;
    try {
      for (let i = 0; i < perAddress; ++i)
        held.push(await RawConnection.open(node.port, { localAddress: '127.0.0.2' }));
      const slowHeaders = [];
      const slowBodies = [];
      for (let i = 0; i < perAddress / 2; ++i) {
        const header = await RawConnection.open(node.port, { localAddress: '127.0.0.3' });
        header.write('GET /healthz HTTP/1.1\r\n');
        slowHeaders.push(header);
        const body = await RawConnection.open(node.port, { localAddress: '127.0.0.3' });
        body.write(
          `POST /api/hereyouare?recordId=pressure HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer ${bob}\r\n` +
            'Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"parts":[',
        );
        slowBodies.push(body);
      }
      held.push(...slowHeaders, ...slowBodies);
      const dribble = (async () => {
        while (dribbling) {
          for (const c of slowHeaders) c.write('X-Slow: 1\r\n');
          for (const c of slowBodies) c.write(' ');
          await pause(250);
        }
      })();

      await assertRefused(node, '127.0.0.2');
      // The fresh client, from 127.0.0.1: a store, a read and a listen stream.
      const stream = await ListenStream.open(node, alice, 'fresh-room');
      assert.equal(stream.status, 200);
      assert.equal((await store(node, alice, 'fresh-room', parts([0, 'QUJD']))).status, 200);
      const current = await request(apiUrl(node, 'getcurrent', 'fresh-room'), {
        headers: { Authorization: `Bearer ${alice}` },
      });
      assert.deepEqual(current.json(), parts([0, 'QUJD']));
      await stream.waitUntil((s) => s.updates() === 1, { what: "the fresh listener's update" });
      stream.close();

      dribbling = false;
      await dribble;
      assert.ok(
        held.every((c) => !c.closed),
        'the held connections are still open',
      );
    } finally {
      dribbling = false;
      for (const connection of held) connection.destroy();
      await node.stop();
    }
  });

  test('end a listen stream whose client stopped reading, and free its slot; a reading one stays', async () => {
    const node = await fixture.startNode('stalled', {
      // Stores until a window fills: the account's stores per minute must not be what refuses.
      args: [
        '--max-listeners-per-account',
        '1',
        '--listen-write-timeout',
        '2',
        '--keep-alive',
        '1',
        '--account-stores-per-minute',
        '100000',
      ],
    });
    const stalled = spawn(STALLED_LISTENER, [String(node.port), alice, 'stall-room'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let stalledOutput = '';
    stalled.stdout.on('data', (chunk) => {
      stalledOutput += chunk;
    });
    const stalledExited = new Promise((resolve) => stalled.on('close', resolve));
    let reader = null;
    try {
      await waitFor(() => stalledOutput.includes('\n'), { what: "the stalled listener's header" });
      assert.match(stalledOutput, /^HTTP\/1\.1 200/);
      // The slot is taken: alice's next stream is refused.
      const refused = await request(apiUrl(node, 'listen', 'stall-room'), {
        headers: { Authorization: `Bearer ${alice}` },
      });
      assert.equal(refused.status, 429);

      reader = await ListenStream.open(node, bob, 'stall-room');
      // Stores until what goes to the stalled client fills its window and
      // stays undelivered; bounded in count.
      let stores = 0;
      while ((await metric(node, 'vondrel_listen_streams_stalled_total')) === 0) {
        assert.ok(stores < 3000, 'the stalled stream was not ended');
        const batch = [];
        for (let i = 0; i < 20; ++i) {
          // With its length declared, as a page's fetch sends it: a chunked
          // body would hold the largest body's room in the node's memory bound.
          const body = JSON.stringify(parts([0, String(stores + i)]));
          batch.push(
            store(node, bob, 'stall-room', body, {
              headers: { 'Content-Length': Buffer.byteLength(body) },
            }),
          );
        }
        for (const answer of await Promise.all(batch)) assert.equal(answer.status, 200);
        stores += batch.length;
        await pause(100);
      }
      // Its slot is free again; the reading stream was not cut.
      const again = await ListenStream.open(node, alice, 'stall-room');
      assert.equal(again.status, 200);
      again.close();
      const seen = reader.updates();
      assert.ok(seen > 0);
      assert.equal((await store(node, bob, 'stall-room', parts([0, 'last']))).status, 200);
      await reader.waitUntil((s) => s.updates() > seen, {
        what: 'an update after the stall on the reading stream',
      });
      assert.equal(reader.outcome, null);
      assert.equal(await metric(node, 'vondrel_listen_streams_stalled_total'), 1);
    } finally {
      reader?.close();
      stalled.kill('SIGKILL');
      await stalledExited;
      await node.stop();
    }
  });
});
