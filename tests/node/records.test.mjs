// Records: a store replaces what the node held and a read gives exactly the
// stored parts; ids are any text; the keychain is private to each account
// while every other id is shared.

import assert from 'node:assert/strict';
import http from 'node:http';
import { before, describe, test } from 'node:test';

import { bearer, parts, rawExchange, readRecord, request, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';

describe('records on one node', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let node;
  let alice;
  let bob;

  before(async () => {
    node = await fixture.startNode('data');
    ({ alice, bob } = fixture.tokens);
  });

  test('nothing held reads as {}', async () => {
    const answer = await request(`${node.url}/api/getcurrent?recordId=never-stored`, {
      headers: bearer(alice),
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.text, '{}');
    assert.match(answer.headers['content-type'], /^application\/json/);
  });

  test('a store is read back exactly, escapes and order included, and the next store replaces it', async () => {
    // A piece of packet text: quotes, backslashes and non-ASCII as they reach a node.
    const first = parts([2, '"payload":"q\\"x\\\\y","ts":1}'], [0, '{"timestamp":17,"iv":"é€😀"']);
    const stored = await store(node, alice, 'room-exact', first);
    assert.equal(stored.status, 200, stored.text);
    assert.equal(stored.json().ok, true);
    const answer = await request(`${node.url}/api/getcurrent?recordId=room-exact`, {
      headers: bearer(alice),
    });
    assert.equal(answer.text, JSON.stringify(first));

    const second = parts([1, 'only-part-one']);
    assert.equal((await store(node, alice, 'room-exact', second)).status, 200);
    assert.deepEqual(await readRecord(node, alice, 'room-exact'), second);
  });

  test('record ids are any text, percent-encoded, each its own record', async () => {
    const ids = [
      'a&b=c',
      'plus+sign',
      'hash#tag',
      'with space',
      'ünïcødé 😀',
      '%41',
      'default',
      'a b',
      'a+b',
      '?x=1&recordId=other',
      '/slashes/and\\backslash',
      'x'.repeat(256),
    ];
    for (const [n, id] of ids.entries()) {
      const answer = await store(node, alice, id, parts([0, `value ${n}`]));
      assert.equal(answer.status, 200, `${id}: ${answer.text}`);
    }
    for (const [n, id] of ids.entries()) {
      assert.deepEqual(await readRecord(node, alice, id), parts([0, `value ${n}`]), id);
    }
  });

  test('the query is form-decoded: "+" is a space, "%2B" a plus', async () => {
    await store(node, alice, 'form one', parts([0, 'spaced']));
    const viaPlus = await request(`${node.url}/api/getcurrent?recordId=form+one`, {
      headers: bearer(alice),
    });
    assert.deepEqual(viaPlus.json(), parts([0, 'spaced']));
    const viaEncodedPlus = await request(`${node.url}/api/getcurrent?recordId=form%2Bone`, {
      headers: bearer(alice),
    });
    assert.equal(viaEncodedPlus.text, '{}');
    const otherParameters = await request(`${node.url}/api/getcurrent?x=1&recordId=form%20one&y`, {
      headers: bearer(alice),
    });
    assert.deepEqual(otherParameters.json(), parts([0, 'spaced']));
  });

  test('keychain is private to each account; any other id is shared', async () => {
    const aliceKeys = parts([0, 'alice-keys-0'], [1, 'alice-keys-1']);
    assert.equal((await store(node, alice, 'keychain', aliceKeys)).status, 200);
    assert.deepEqual(await readRecord(node, bob, 'keychain'), {}, "bob sees alice's keychain");

    const bobKeys = parts([1, 'bob-keys-1'], [2, 'bob-keys-2']);
    assert.equal((await store(node, bob, 'keychain', bobKeys)).status, 200);
    assert.deepEqual(
      await readRecord(node, alice, 'keychain'),
      aliceKeys,
      "bob overwrote alice's keychain",
    );
    assert.deepEqual(await readRecord(node, bob, 'keychain'), bobKeys);

    const room = parts([0, 'room-by-alice']);
    await store(node, alice, 'room-7f3c', room);
    assert.deepEqual(await readRecord(node, bob, 'room-7f3c'), room, 'a room id is not shared');
    const reply = parts([0, 'room-by-bob']);
    await store(node, bob, 'room-7f3c', reply);
    assert.deepEqual(await readRecord(node, alice, 'room-7f3c'), reply);

    // Only the exact id `keychain` is private.
    await store(node, alice, 'Keychain', parts([0, 'shared-variant']));
    assert.deepEqual(await readRecord(node, bob, 'Keychain'), parts([0, 'shared-variant']));
  });

  test('one keep-alive connection carries many stores and reads', async () => {
    // Reads and stores over one keep-alive connection (the desktop bridge does this).
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const send = (path, method, body) =>
      new Promise((resolve, reject) => {
        const req = http.request(
          `${node.url}${path}`,
          {
            agent,
            method,
            headers: { ...bearer(alice), 'Content-Type': 'application/json' },
          },
          (res) => {
            let text = '';
            res.on('data', (chunk) => {
              text += chunk;
            });
            res.on('end', () => resolve({ status: res.statusCode, text, socket: req.socket }));
          },
        );
        req.on('error', reject);
        req.end(body);
      });
    try {
      const sockets = new Set();
      for (let n = 0; n < 5; n++) {
        const wrote = await send(
          '/api/hereyouare?recordId=keep-alive',
          'POST',
          JSON.stringify(parts([0, `v${n}`])),
        );
        assert.equal(wrote.status, 200);
        const read = await send('/api/getcurrent?recordId=keep-alive', 'GET');
        assert.equal(read.text, JSON.stringify(parts([0, `v${n}`])));
        sockets.add(wrote.socket).add(read.socket);
      }
      assert.equal(sockets.size, 1, 'the node closed a keep-alive connection');
    } finally {
      agent.destroy();
    }
  });

  test('a store that asks for "100 Continue" gets it before its answer; a refused one gets only its answer', async () => {
    const body = JSON.stringify(parts([0, 'continued']));
    const cases = [
      ['asked for', `${bearer(alice).Authorization}`, 'Expect: 100-continue\r\n', [100, 200]],
      [
        'asked for, in capitals',
        `${bearer(alice).Authorization}`,
        'Expect: 100-Continue\r\n',
        [100, 200],
      ],
      ['not asked for', `${bearer(alice).Authorization}`, '', [200]],
      ['refused (no token)', 'Basic x', 'Expect: 100-continue\r\n', [401]],
    ];
    for (const [name, authorization, expect, statuses] of cases) {
      const raw = await rawExchange(
        node.port,
        'POST /api/hereyouare?recordId=room-continue HTTP/1.1\r\nHost: x\r\n' +
          `Authorization: ${authorization}\r\nContent-Type: application/json\r\n${expect}` +
          `Content-Length: ${body.length}\r\n\r\n${body}`,
      );
      assert.deepEqual(
        [...raw.matchAll(/^HTTP\/1\.1 (\d{3}) /gm)].map((m) => Number(m[1])),
        statuses,
        `${name}: ${raw}`,
      );
    }
    assert.deepEqual(await readRecord(node, alice, 'room-continue'), parts([0, 'continued']));
  });
});
