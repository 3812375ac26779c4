// Memory held for clients: the bounds on request bodies and on unsent
// answers at their boundaries (at the bound served, one byte over refused
// with 503 and Retry-After), and the node's resident memory, read from
// /proc, under the bound node/README.md states ("Memory") while 32 clients
// store 16 MiB bodies at once, and while large malformed bodies are refused.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { before, describe, test } from 'node:test';

import { apiUrl, bearer, readRecord, request, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { waitFor } from '../../testkit/wait.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;

/** A store body of exactly `bytes` bytes: one part 0 whose data is `fill` repeated. */
function bodyOfLength(bytes, fill = 'a') {
  const overhead = JSON.stringify({ parts: [{ i: 0, d: '' }] }).length;
  return JSON.stringify({ parts: [{ i: 0, d: fill.repeat(bytes - overhead) }] });
}

/** VmRSS and VmHWM of process `pid`, in bytes. */
function residentMemory(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kib('VmRSS') * KiB, hwm: kib('VmHWM') * KiB };
}

/** Sets the process's VmHWM back to its VmRSS now. */
function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

async function metric(node, name) {
  const answer = await request(`${node.metricsUrl}/metrics`);
  const match = new RegExp(`^${name} (\\d+)$`, 'm').exec(answer.text);
  assert.ok(match, `${name} in /metrics`);
  return Number(match[1]);
}

/** A store that declares its body's length (a chunked body counts as the largest allowed). */
function storeDeclared(node, token, recordId, body) {
  return store(node, token, recordId, body, {
    headers: { 'Content-Length': String(Buffer.byteLength(body)) },
  });
}

function assertBusy(answer, what) {
  assert.equal(answer.status, 503, `${what}: ${answer.status} ${answer.text}`);
  assert.equal(answer.headers['retry-after'], '1', what);
  assert.match(answer.json().error, /retry shortly/, what);
}

/**
 * A raw connection that sends a request's header and then only what it is
 * told to; its answer is read only once readAnswer() is called.
 */
class RawClient {
  static async open(port) {
    const client = new RawClient();
    client.socket = net.connect(port, '127.0.0.1');
    client.socket.pause();
    await new Promise((resolve, reject) => {
      client.socket.once('connect', resolve);
      client.socket.once('error', reject);
    });
    client.socket.on('error', () => {});
    return client;
  }

  send(text) {
    this.socket.write(text);
  }

  /**
   * Reads one answer: until its header and Content-Length bytes of body
   * have arrived, or the node closes the connection. Resolves to
   * { status, body, text } (text: everything read, as Latin-1).
   */
  readAnswer({ timeoutMs = 30000 } = {}) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let received = 0;
      let expected = Infinity; // header and body, once the header is in
      const timer = setTimeout(() => reject(new Error('raw read timed out')), timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.socket.removeAllListeners('data');
        this.socket.pause();
        const text = Buffer.concat(chunks).toString('latin1');
        const end = text.indexOf('\r\n\r\n');
        resolve({
          status: Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]),
          body: text.slice(end + 4),
          text,
        });
      };
      this.socket.on('data', (chunk) => {
        chunks.push(chunk);
        received += chunk.length;
        if (expected === Infinity) {
          const head = Buffer.concat(chunks).toString('latin1');
          const end = head.indexOf('\r\n\r\n');
          if (end >= 0)
            expected =
              end + 4 + Number(/\r\ncontent-length: *(\d+)/i.exec(head.slice(0, end))?.[1] ?? 0);
        }
        if (received >= expected) finish();
      });
      this.socket.once('close', finish);
      this.socket.resume();
    });
  }

  close() {
    this.socket.destroy();
  }
}

function requestHead(method, path, token, extra = '') {
  return `${method} ${path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n${extra}\r\n`;
}

describe('memory held for clients', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'mallory'] });
  let token;
  before(() => {
    token = fixture.tokens.alice;
  });

  test('request bodies: a store that fills the bound is taken, one byte more is refused at once', async () => {
    const MAX_BODY = 4096;
    const BOUND = 6000;
    const node = await fixture.startNode('bodies', {
      // One account may hold the whole bound here: the bound is what is tested.
      args: [
        '--max-body',
        String(MAX_BODY),
        '--max-waiting-bodies',
        String(BOUND),
        '--max-waiting-bodies-per-account',
        String(BOUND),
      ],
    });
    // A store whose body is under way holds its declared length.
    const heldBody = bodyOfLength(2000, 'h');
    const held = await RawClient.open(node.port);
    held.send(
      requestHead(
        'POST',
        '/api/hereyouare?recordId=held',
        token,
        `Content-Type: application/json\r\nContent-Length: ${heldBody.length}\r\n`,
      ) + heldBody.slice(0, 100),
    );
    await waitFor(async () => (await metric(node, 'vondrel_waiting_body_bytes')) === 2000, {
      what: 'the held body to be reserved',
    });

    const fills = await storeDeclared(node, token, 'fills', bodyOfLength(BOUND - 2000)); // 6000 in all: at the bound
    assert.equal(fills.status, 200, fills.text);
    const over = await storeDeclared(node, token, 'over', bodyOfLength(BOUND - 2000 + 1));
    assertBusy(over, 'one byte over the bound');
    assert.deepEqual(await readRecord(node, token, 'over'), {}, 'a refused store stores nothing');
    // A refusal comes before "100 Continue": the client sends no body.
    const waiting = await RawClient.open(node.port);
    waiting.send(
      requestHead(
        'POST',
        '/api/hereyouare?recordId=over',
        token,
        `Content-Type: application/json\r\nContent-Length: ${BOUND - 2000 + 1}\r\nExpect: 100-continue\r\n`,
      ),
    );
    const refusal = await waiting.readAnswer();
    assert.equal(refusal.status, 503, refusal.text.slice(0, 100));
    assert.match(refusal.text, /\r\nretry-after: 1\r\n/i);
    waiting.close();

    // Once the held store is done, its bytes are free again.
    held.send(heldBody.slice(100));
    const heldAnswer = await held.readAnswer();
    assert.equal(heldAnswer.status, 200, heldAnswer.text);
    held.close();
    await waitFor(async () => (await metric(node, 'vondrel_waiting_body_bytes')) === 0, {
      what: 'the held body to be given back',
    });
    assert.equal(
      (await storeDeclared(node, token, 'over', bodyOfLength(BOUND - 2000 + 1))).status,
      200,
    );
    // A chunked body declares no length: it counts as the largest allowed.
    const another = await RawClient.open(node.port);
    another.send(
      requestHead(
        'POST',
        '/api/hereyouare?recordId=held2',
        token,
        `Content-Type: application/json\r\nContent-Length: ${heldBody.length}\r\n`,
      ),
    );
    await waitFor(async () => (await metric(node, 'vondrel_waiting_body_bytes')) === 2000, {
      what: 'a second held body to be reserved',
    });
    assertBusy(
      await store(node, token, 'chunked', bodyOfLength(BOUND - 2000)),
      'a chunked body over the bound',
    );
    assert.equal(
      (await storeDeclared(node, token, 'declared', bodyOfLength(BOUND - 2000))).status,
      200,
    );
    another.close();
    assert.equal(
      (await readRecord(node, token, 'held')).parts[0].d,
      JSON.parse(heldBody).parts[0].d,
    );
  });

  test('unsent answers: a read that fills the bound is answered, one over it is refused', async () => {
    // Answers larger than what loopback sockets buffer stay unsent while
    // their reader reads nothing.
    const RECORD = 16 * MiB - KiB;
    const node = await fixture.startNode('answers', {
      args: [
        '--max-waiting-answers',
        String(2 * RECORD),
        '--max-waiting-answers-per-account',
        String(2 * RECORD),
      ],
    });
    const record = bodyOfLength(RECORD, 'r');
    assert.equal((await store(node, token, 'big', record)).status, 200);
    const readPath = '/api/getcurrent?recordId=big';

    const slowReaders = [];
    const holdOne = async (expected) => {
      const reader = await RawClient.open(node.port);
      reader.send(requestHead('GET', readPath, token));
      slowReaders.push(reader);
      await waitFor(async () => (await metric(node, 'vondrel_waiting_answer_bytes')) === expected, {
        what: `${expected} bytes of answers held`,
      });
      return reader;
    };
    const first = await holdOne(RECORD);
    // With one held, a second answer fills the bound exactly: answered in full.
    const filling = await request(apiUrl(node, 'getcurrent', 'big'), { headers: bearer(token) });
    assert.equal(filling.status, 200);
    assert.equal(filling.text, record);
    await waitFor(async () => (await metric(node, 'vondrel_waiting_answer_bytes')) === RECORD, {
      what: 'the answer read in full to be given back',
    });

    await holdOne(2 * RECORD);
    const over = await request(apiUrl(node, 'getcurrent', 'big'), { headers: bearer(token) });
    assertBusy(over, 'a read over the bound');
    // While the bound is full even the smallest answer waits; /healthz is no held answer.
    assertBusy(
      await request(apiUrl(node, 'getcurrent', 'nothing'), { headers: bearer(token) }),
      'an empty read',
    );
    assert.equal((await request(`${node.url}/healthz`)).status, 200);

    // The slow reader that reads at last gets its answer whole; its bytes come back.
    const answer = await first.readAnswer();
    assert.equal(answer.status, 200, answer.text.slice(0, 100));
    assert.ok(answer.body === record, 'the held answer arrives whole');
    await waitFor(async () => (await metric(node, 'vondrel_waiting_answer_bytes')) === RECORD, {
      what: 'the held answer to be given back',
    });
    const again = await request(apiUrl(node, 'getcurrent', 'big'), { headers: bearer(token) });
    assert.equal(again.status, 200);
    assert.equal(again.text, record);
    for (const reader of slowReaders) reader.close();
  });

  test("one account's stalled bodies and unread answers hold only its share: the others are served", async () => {
    const RECORD = 16 * MiB - KiB;
    // One 16 MiB body or answer per account.
    const node = await fixture.startNode('shares', {
      args: [
        '--max-waiting-bodies',
        String(64 * MiB),
        '--max-waiting-bodies-per-account',
        String(16 * MiB),
        '--max-waiting-answers',
        String(64 * MiB),
        '--max-waiting-answers-per-account',
        String(16 * MiB),
      ],
    });
    const { mallory } = fixture.tokens;
    const held = [];
    try {
      assert.equal((await store(node, token, 'big', bodyOfLength(RECORD, 'r'))).status, 200);
      const cases = [
        {
          what: 'bodies announced and stalled',
          hold: async () => {
            const client = await RawClient.open(node.port);
            client.send(
              requestHead(
                'POST',
                '/api/hereyouare?recordId=stalled',
                mallory,
                `Content-Type: application/json\r\nContent-Length: ${RECORD}\r\n`,
              ) + '{"parts"',
            );
            return client;
          },
          metric: 'vondrel_waiting_body_bytes',
          refused: () => storeDeclared(node, mallory, 'more', bodyOfLength(64 * KiB)),
          served: () => storeDeclared(node, token, 'others', bodyOfLength(64 * KiB)),
        },
        {
          what: 'large answers never read',
          hold: async () => {
            const client = await RawClient.open(node.port);
            client.send(requestHead('GET', '/api/getcurrent?recordId=big', mallory));
            return client;
          },
          metric: 'vondrel_waiting_answer_bytes',
          refused: () => request(apiUrl(node, 'getcurrent', 'big'), { headers: bearer(mallory) }),
          served: () => request(apiUrl(node, 'getcurrent', 'big'), { headers: bearer(token) }),
        },
      ];
      for (const c of cases) {
        held.push(await c.hold());
        await waitFor(async () => (await metric(node, c.metric)) >= RECORD, {
          what: `mallory's share of ${c.what} to be taken`,
        });
        assertBusy(await c.refused(), `mallory beyond its share of ${c.what}`);
        const served = await c.served();
        assert.equal(served.status, 200, `another account beside ${c.what}: ${served.status}`);
      }
    } finally {
      for (const client of held) client.close();
      await node.stop();
    }
  });

  test('an answer its reader stops taking is dropped, its bytes given back, and logged as taken', async () => {
    const RECORD = 16 * MiB - KiB;
    const node = await fixture.startNode('stalled-answer');
    const reader = await RawClient.open(node.port);
    try {
      assert.equal((await store(node, token, 'big', bodyOfLength(RECORD, 'r'))).status, 200);
      reader.send(requestHead('GET', '/api/getcurrent?recordId=big', token));
      await waitFor(async () => (await metric(node, 'vondrel_waiting_answer_bytes')) === RECORD, {
        what: 'the unread answer to be held',
      });
      // No progress for the node's stall limit (15 s): the connection ends
      // and the answer's bytes come back.
      await waitFor(async () => (await metric(node, 'vondrel_waiting_answer_bytes')) === 0, {
        timeoutMs: 40000,
        what: 'the stalled answer to be dropped',
      });
      const line = node
        .logLines()
        .find((l) => l.event === 'request' && l.path === '/api/getcurrent' && l.incomplete);
      assert.ok(line, 'a request line marked incomplete');
      assert.equal(line.status, 200);
      assert.ok(line.bytes < RECORD, `logged ${line.bytes} of ${RECORD} bytes as taken`);
    } finally {
      reader.close();
      await node.stop();
    }
  });

  test('32 clients storing 16 MiB at once stay under the documented bound', async () => {
    // The bound of node/README.md, "Memory", with these settings:
    //   B + A + (4 W + 2) M + C × 96 KiB + 32 MiB over the resident memory at start.
    const M = 16 * MiB;
    const B = 128 * MiB;
    const A = 128 * MiB;
    const W = 2;
    const CLIENTS = 32;
    const node = await fixture.startNode('load', {
      // One account stores it all: its bytes per minute must not be what refuses.
      args: [
        '--threads',
        '2',
        '--worker-threads',
        String(W),
        '--history',
        '1',
        '--log-requests',
        'false',
        '--account-bytes-per-minute',
        '64G',
      ],
    });
    // One store and read first, so the start includes what every node has after it.
    assert.equal((await store(node, token, 'warm', bodyOfLength(1000))).status, 200);
    await readRecord(node, token, 'warm');
    const start = residentMemory(node.pid);
    resetPeak(node.pid);
    const bound = start.rss + B + A + (4 * W + 2) * M + CLIENTS * 96 * KiB + 32 * MiB;

    const body = bodyOfLength(M - 64 * KiB, 'm');
    const deadline = Date.now() + 300000; // bounds the test; measures nothing
    const answers = await Promise.all(
      Array.from({ length: CLIENTS }, async (_, k) => {
        // Each client stores until its store is taken; a refusal asks it to retry.
        const statuses = [];
        while (Date.now() < deadline) {
          let answer;
          try {
            answer = await store(node, token, `load-${k % 4}`, body);
          } catch (error) {
            // Refused before it had sent its whole body: the node closed the connection.
            statuses.push(error.code ?? 'error');
            await new Promise((resolve) => setTimeout(resolve, 50));
            continue;
          }
          statuses.push(answer.status);
          if (answer.status === 200) return statuses;
          assertBusy(answer, `client ${k}`);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return statuses;
      }),
    );
    for (const [k, statuses] of answers.entries()) {
      assert.equal(statuses.at(-1), 200, `client ${k} was never taken: ${statuses.join(',')}`);
    }
    const peak = residentMemory(node.pid).hwm;
    assert.ok(
      peak <= bound,
      `resident memory peaked at ${(peak / MiB).toFixed(1)} MiB, over the bound of ${(bound / MiB).toFixed(1)} MiB`,
    );
    // What was stored is what was sent.
    assert.equal((await readRecord(node, token, 'load-0')).parts[0].d, JSON.parse(body).parts[0].d);
  });

  test('a malformed 16 MiB body is refused without holding more than the body and its check', async () => {
    // node/README.md, "Memory": checking a body takes at most twice its size
    // beside the body itself.
    const node = await fixture.startNode('malformed', { args: ['--log-requests', 'false'] });
    const size = 16 * MiB;
    const keys = ['{"parts":[{"i":0,"d":"a"}],'];
    const last = '"k0":0}';
    for (let k = 0, length = keys[0].length + last.length; ; k += 1) {
      const key = `"k${k}":0,`;
      if (length + key.length > size) break;
      keys.push(key);
      length += key.length;
    }
    keys.push(last);
    const cases = [
      ['a list of zeros', `[${'0,'.repeat(size / 2 - 2)}0]`, 'body must be a JSON object'],
      ['an object of many keys, one twice', keys.join(''), 'body has a key twice in one object'],
      [
        'an unfinished text',
        `{"parts":[{"i":0,"d":"${'x'.repeat(size - 30)}`,
        'body is not valid JSON',
      ],
    ];
    for (const [name, body, error] of cases) {
      assert.ok(body.length <= size, name);
      const before = residentMemory(node.pid);
      resetPeak(node.pid);
      const answer = await store(node, token, 'room', body);
      assert.equal(answer.status, 400, `${name}: ${answer.status}`);
      assert.equal(answer.json().error, error, name);
      const grew = residentMemory(node.pid).hwm - before.rss;
      assert.ok(
        grew <= 3 * body.length + 16 * MiB,
        `${name}: resident memory grew by ${(grew / MiB).toFixed(1)} MiB for a body of ${(body.length / MiB).toFixed(1)} MiB`,
      );
    }
    assert.deepEqual(await readRecord(node, token, 'room'), {});
  });
});
