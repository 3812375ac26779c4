// What one node answers is untrusted: two real nodes carry a record whatever
// the third sends, however long it takes, and nothing it sends reaches the
// client's own objects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { standInNode } from '../../testkit/stand-in-node.mjs';
import { Cluster, LoadStatus, pageModule, quietLog, testKeys } from './support.mjs';

const { createRecordStore, THIRD_ANSWER_GRACE_MS } = await pageModule('record-store.js');

const json = (body) => (request, response) => {
  response.writeHead(200, { 'Content-Type': 'application/json' });
  response.end(typeof body === 'string' ? body : JSON.stringify(body));
};

// What the built-in objects look like; no answer may change it.
function builtInShape() {
  return [Object.prototype, Array.prototype, Function.prototype, String.prototype].map((o) =>
    Reflect.ownKeys(o).map(String).sort().join(','),
  );
}

let cluster;
let keys;
const ROOM = 'hostile-room';
const value = {
  messages: [{ id: 1, nonce: 'n1', handle: 'ann', text: 'carried by two nodes', reactions: {} }],
  lastActive: 1,
};
before(async () => {
  cluster = await Cluster.start();
  keys = await testKeys('pw', ROOM);
  assert.equal((await cluster.store().save(ROOM, value, keys.encKey)).ok, true);
});
after(async () => {
  await cluster?.stop();
});

// A store whose third node is `url`.
function storeWithThird(url, log = quietLog()) {
  const nodes = cluster.nodes.slice(0, 2).concat({ url, name: 'Node 3' });
  return createRecordStore({ nodes, getToken: () => cluster.token, getFetch: () => fetch, log });
}

async function timedLoad(store) {
  const started = performance.now();
  const outcome = await store.load(ROOM, keys.encKey);
  return { outcome, ms: performance.now() - started };
}

const sixtyFour = Buffer.alloc(64 * 1024 * 1024, 'a');
const hostileAnswers = [
  { name: 'index "__proto__"', answer: json({ parts: [{ i: '__proto__', d: 'x' }] }) },
  { name: 'index "length"', answer: json({ parts: [{ i: 'length', d: 'x' }] }) },
  { name: 'index -1', answer: json({ parts: [{ i: -1, d: 'x' }] }) },
  { name: 'index 3', answer: json({ parts: [{ i: 3, d: 'x' }] }) },
  { name: 'index 1.5', answer: json({ parts: [{ i: 1.5, d: 'x' }] }) },
  { name: 'index "2" as text', answer: json({ parts: [{ i: '2', d: 'x' }] }) },
  { name: 'an index node 3 does not keep', answer: json({ parts: [{ i: 1, d: 'forged' }] }) },
  {
    name: 'part data not text',
    answer: json({
      parts: [
        { i: 2, d: { toString: 1 } },
        { i: 0, d: 42 },
        { i: 0, d: ['a'] },
      ],
    }),
  },
  {
    name: '10,000 parts',
    answer: json({ parts: Array.from({ length: 10000 }, (_, n) => ({ i: n % 3, d: `p${n}` })) }),
  },
  {
    name: 'every index 60 times',
    answer: json({ parts: Array.from({ length: 180 }, (_, n) => ({ i: n % 3, d: `copy ${n}` })) }),
  },
  {
    name: 'a body of 64 MiB',
    answer: (request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.write('{"parts":[{"i":2,"d":"');
      response.end(sixtyFour);
    },
  },
  { name: 'invalid JSON', answer: json('{"parts": [') },
  { name: 'a JSON list', answer: json([{ i: 2, d: 'x' }]) },
  { name: 'a JSON text', answer: json('"parts"') },
  { name: 'JSON null', answer: json('null') },
  { name: 'parts as an object', answer: json({ parts: { 0: 'x', length: 1 } }) },
  { name: 'a __proto__ member', answer: json('{"__proto__": {"parts": [{"i": 2, "d": "x"}]}}') },
  { name: 'never answers', answer: () => {} },
];

test('a room loads from two real nodes whatever the third answers, within a bound', async () => {
  const healthy = [];
  for (let n = 0; n < 3; n++) {
    const { outcome, ms } = await timedLoad(cluster.store());
    assert.equal(outcome.status, LoadStatus.VALUE);
    healthy.push(ms);
  }
  const bound = 3 * Math.max(...healthy) + THIRD_ANSWER_GRACE_MS + 1000;
  const shape = builtInShape();
  for (const c of hostileAnswers) {
    const node = await standInNode(c.answer);
    try {
      const { outcome, ms } = await timedLoad(storeWithThird(node.url));
      assert.equal(outcome.status, LoadStatus.VALUE, c.name);
      assert.deepEqual(outcome.value, value, c.name);
      assert.ok(ms < bound, `${c.name}: ${Math.round(ms)} ms, bound ${Math.round(bound)} ms`);
      assert.deepEqual(builtInShape(), shape, `${c.name}: built-in objects unchanged`);
      assert.equal([].length, 0, c.name);
    } finally {
      await node.close();
    }
  }
});

test('copies from a node are bounded: one per index, only its own indices', async () => {
  // 60 forged copies of every index: a load that tried every combination
  // would parse 61^3 joined texts.
  const node = await standInNode(
    json({
      parts: Array.from({ length: 180 }, (_, n) => ({ i: n % 3, d: `{"forged":${n}` })),
    }),
  );
  const parse = JSON.parse;
  let parses = 0;
  try {
    JSON.parse = (...args) => {
      parses += 1;
      return parse(...args);
    };
    const outcome = await storeWithThird(node.url).load(ROOM, keys.encKey);
    JSON.parse = parse;
    assert.equal(outcome.status, LoadStatus.VALUE);
    assert.deepEqual(outcome.value, value);
    // Three answers, the decrypted record, and joined texts: node 3 gives
    // one copy of index 2 and one of 0, so four combinations at most, tried
    // once with the first two answers and once with all three.
    assert.ok(parses <= 3 + 1 + 2 * 4, `${parses} texts parsed`);
  } finally {
    JSON.parse = parse;
    await node.close();
  }
});

test('a node that never answers holds neither a load nor a save', async () => {
  const node = await standInNode(() => {});
  try {
    const store = storeWithThird(node.url);
    const { outcome } = await timedLoad(store);
    assert.equal(outcome.status, LoadStatus.VALUE);
    assert.equal(outcome.answered, 2);

    const changed = { ...value, lastActive: 2 };
    const result = await store.save(ROOM, changed, keys.encKey);
    assert.equal(result.ok, true);
    assert.equal(result.acknowledged, 2);
    const again = await store.load(ROOM, keys.encKey);
    assert.deepEqual(again.value, changed, 'the save two nodes acknowledged is the one read');
  } finally {
    await node.close();
  }
});
