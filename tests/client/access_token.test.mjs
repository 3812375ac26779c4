// The access token as entered and what each node is sent: its own slot's
// token, never another node's; a token of the earlier form to every node.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Cluster, pageModule, quietLog, testKeys } from './support.mjs';
import { tokenForSlot } from '../../testkit/nodes.mjs';

const { tokenForNode } = await pageModule('access-token.js');
const { createRecordStore } = await pageModule('record-store.js');

test('each node gets the token of its slot out of the entered text', () => {
  const slot = (n, tag = 'vt2') => `${tag}.YWxpY2U.1800000000.${n}.c2lnbmF0dXJl`;
  const joined = [slot(1), slot(2), slot(3)].join('~');
  const cases = [
    ['three slot tokens', joined, [slot(1), slot(2), slot(3)]],
    ['in another order', [slot(3), slot(1), slot(2)].join('~'), [slot(1), slot(2), slot(3)]],
    ['one slot missing', [slot(1), slot(3)].join('~'), [slot(1), null, slot(3)]],
    ['a lone slot token', slot(2), [null, slot(2), null]],
    [
      'the earlier form',
      'vt1.YWxpY2U.1800000000.bWFj',
      Array(3).fill('vt1.YWxpY2U.1800000000.bWFj'),
    ],
    [
      'a pasted token of no known form',
      'abcdefghijklmnopqrstuvwxyz',
      Array(3).fill('abcdefghijklmnopqrstuvwxyz'),
    ],
    ['a slot field that is no number', slot('x'), Array(3).fill(slot('x'))],
    ['nothing entered', null, [null, null, null]],
  ];
  for (const [name, entered, expected] of cases) {
    assert.deepEqual(
      [0, 1, 2].map((k) => tokenForNode(entered, k)),
      expected,
      name,
    );
  }
});

let cluster;
before(async () => {
  cluster = await Cluster.start();
});
after(async () => {
  await cluster?.stop();
});

// A record store on the cluster that keeps, per node, the tokens it was sent.
function recordingStore(token) {
  const sent = new Map(cluster.trio.urls.map((url) => [url, new Set()]));
  const store = createRecordStore({
    nodes: cluster.nodes,
    getToken: () => token,
    getFetch: () => (url, init) => {
      sent.get(new URL(url).origin).add(init.headers.Authorization);
      return fetch(url, init);
    },
    log: quietLog(),
  });
  return { store, sent };
}

test('a save and a load send each node only its own token', async () => {
  const { store, sent } = recordingStore(cluster.token);
  const { encKey } = await testKeys('pw', 'own-tokens');
  assert.equal((await store.save('own-tokens', { n: 1 }, encKey)).ok, true);
  await store.idle();
  assert.deepEqual((await store.load('own-tokens', encKey)).value, { n: 1 });
  for (const [k, url] of cluster.trio.urls.entries()) {
    assert.deepEqual([...sent.get(url)], [`Bearer ${tokenForSlot(cluster.token, k + 1)}`]);
  }
});

test('with one slot token missing, that node is sent nothing and the others still serve', async () => {
  const twoSlots = [1, 2].map((slot) => tokenForSlot(cluster.token, slot)).join('~');
  const { store, sent } = recordingStore(twoSlots);
  const { encKey } = await testKeys('pw', 'two-tokens');
  const saved = await store.save('two-tokens', { n: 2 }, encKey);
  await store.idle();
  assert.equal(saved.ok, true);
  assert.equal(saved.acknowledged, 2);
  assert.deepEqual((await store.load('two-tokens', encKey)).value, { n: 2 });
  assert.equal(sent.get(cluster.trio.urls[2]).size, 0, 'node 3 got no request');
});
