// The listen streams' life: what opens them again, what does not, and that
// stopping ends everything, with a fetch and timers the test controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';
import { standInNode } from '../../testkit/stand-in-node.mjs';

const { startSSEListeners, UPDATE_MARKER } = await pageModule('live-updates.js');

const NODES = [1, 2, 3].map((k) => ({ url: `http://node${k}.test`, name: `Node ${k}` }));

// Timers that run only when the test says so.
function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout(fn, ms) {
      pending.set(next, { fn, ms });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    runAll() {
      const due = [...pending.values()];
      pending.clear();
      for (const { fn } of due) fn();
      return due.map((d) => d.ms);
    },
  };
}

// A stream body the test writes into and ends.
function streamBody() {
  let controller;
  const body = new ReadableStream({
    start(c) {
      controller = c;
    },
  });
  return {
    body,
    write: (text) => controller.enqueue(new TextEncoder().encode(text)),
    end: () => controller.close(),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

// One listen stream to the node at `url` over the real fetch, counting the
// reloads it starts; re-opening waits for the test's `timers`.
function listenTo(url, limits = {}) {
  const listening = { reloads: 0, timers: manualTimers() };
  listening.live = startSSEListeners({
    nodes: [{ url, name: 'Node 1' }],
    recordId: 'room',
    getToken: () => 'tok',
    fetch,
    reload: async () => {
      listening.reloads += 1;
    },
    timers: listening.timers,
    ...limits,
  });
  return listening;
}

// A fetch whose answers per node the test decides: `answer(k, n)` gives the
// n-th answer to node k as {status, stream?}.
function scriptedFetch(answer) {
  const calls = [];
  const fetch = async (url, init) => {
    const k = NODES.findIndex((node) => url.startsWith(node.url)) + 1;
    const n = calls.filter((c) => c.k === k).length;
    calls.push({ k, url, init });
    if (init.signal.aborted) throw new DOMException('aborted', 'AbortError');
    const { status, stream } = answer(k, n);
    init.signal.addEventListener('abort', () => stream?.end());
    return new Response(stream ? stream.body : 'no', { status });
  };
  return { fetch, calls };
}

test('announcements reload the room; headers and address are the listen request', async () => {
  const streams = NODES.map(() => streamBody());
  const { fetch, calls } = scriptedFetch((k) => ({ status: 200, stream: streams[k - 1] }));
  const reloads = [];
  const live = startSSEListeners({
    nodes: NODES,
    recordId: 'a b&c',
    getToken: () => 'tok',
    fetch,
    reload: async (announced) => {
      reloads.push(announced);
    },
    timers: manualTimers(),
  });
  await settle();
  assert.deepEqual(
    calls.map((c) => c.url),
    NODES.map((n) => `${n.url}/api/listen?recordId=a%20b%26c`),
  );
  assert.deepEqual(calls[0].init.headers, {
    Authorization: 'Bearer tok',
    Accept: 'text/event-stream',
  });
  assert.equal(live.controllers.length, 3);
  streams[0].write(': keep-alive\n\n');
  streams[1].write(`${UPDATE_MARKER}\n\n${UPDATE_MARKER}\n\n`);
  await settle();
  assert.deepEqual(
    reloads,
    [{ node: 1, version: undefined }],
    'announcements that arrive together make one reload',
  );
  // An announcement naming the record's version on the node passes it on:
  // the last of those that arrive together; an id that is no version is none.
  streams[2].write(`id: 7\n${UPDATE_MARKER}\n\nid: 9\n${UPDATE_MARKER}\n\n`);
  await settle();
  streams[0].write(`id: 9x\n${UPDATE_MARKER}\n\n`);
  await settle();
  assert.deepEqual(reloads.slice(1), [
    { node: 2, version: 9 },
    { node: 0, version: undefined },
  ]);
  live.stop();
  await settle();
  assert.equal(live.controllers.length, 0);
});

test('a stream of many records names them in the address; each record announced reloads once, with its newest version', async () => {
  const stream = streamBody();
  const { fetch, calls } = scriptedFetch(() => ({ status: 200, stream }));
  const reloads = [];
  const live = startSSEListeners({
    nodes: NODES.slice(0, 1),
    recordIds: ['room-a', 'room b', 'keychain'],
    getToken: () => 'tok',
    fetch,
    reload: async (announced) => {
      reloads.push(announced);
    },
    timers: manualTimers(),
  });
  await settle();
  assert.equal(calls[0].url, `${NODES[0].url}/api/listen?recordIds=room-a,room%20b,keychain`);
  stream.write(
    [
      `id: 3\n${UPDATE_MARKER}\ndata: room-a\n\n`,
      `id: 4\n${UPDATE_MARKER}\ndata: room b\n\n`,
      `id: 5\n${UPDATE_MARKER}\ndata: room-a\n\n`,
      // Neither a record followed nor one named: passed over.
      `id: 6\n${UPDATE_MARKER}\ndata: elsewhere\n\n`,
      `id: 7\n${UPDATE_MARKER}\n\n`,
    ].join(''),
  );
  await settle();
  assert.deepEqual(reloads, [
    { node: 0, version: 5, recordId: 'room-a' },
    { node: 0, version: 4, recordId: 'room b' },
  ]);
  live.stop();
});

test('an ended stream is opened again after a growing delay and reloads once back; a refused one is not', async () => {
  const timers = manualTimers();
  const { fetch, calls } = scriptedFetch((k) => {
    if (k === 2) return { status: 401 };
    if (k === 3) return { status: 503 };
    const stream = streamBody();
    setTimeout(() => stream.end(), 5); // node 1 closes every stream at once
    return { status: 200, stream };
  });
  let reloads = 0;
  const live = startSSEListeners({
    nodes: NODES,
    recordId: 'room',
    getToken: () => 't',
    fetch,
    reload: async () => {
      reloads += 1;
    },
    timers,
  });
  const delays = [];
  for (let round = 0; round < 4; round++) {
    await settle();
    delays.push(timers.runAll());
  }
  await settle();
  const asked = (k) => calls.filter((c) => c.k === k).length;
  assert.equal(asked(2), 1, 'a node refusing the token is asked once');
  assert.equal(asked(1), 5);
  assert.equal(asked(3), 5, 'an error status is tried again');
  assert.equal(reloads, 4, 'each re-opened stream of node 1 reloads once');
  const node1Delays = delays.map((round) => Math.max(...round));
  for (let i = 1; i < node1Delays.length; i++)
    assert.ok(node1Delays[i] > node1Delays[i - 1], `delays grow: ${node1Delays}`);
  assert.ok(
    node1Delays.every((ms) => ms <= 36000),
    'bounded',
  );

  live.stop();
  assert.equal(timers.pending.size, 0, 'stopping cancels the pending re-opens');
  await settle();
  assert.equal(asked(1), 5);
});

test('announcements are read as server-sent events across chunks, over a real socket', async () => {
  // Each case: the pieces a stream server writes, a pause between them, and
  // whether the room reloads.
  const cases = [
    { name: 'the marker in two pieces', pieces: ['data: UPD', 'ATE\n\n'], reloads: 1 },
    { name: 'the line end apart', pieces: ['data: UPDATE\n', '\n'], reloads: 1 },
    { name: 'CRLF split between its two bytes', pieces: ['data: UPDATE\r', '\n\r\n'], reloads: 1 },
    {
      name: 'more fields and data lines',
      pieces: ['event: update\nid: 7\ndata: UPDATE\n', 'data: {"recordId":"room"}\nretry: 10\n\n'],
      reloads: 1,
    },
    {
      name: 'a comment and another word',
      pieces: [': UPDATE\n\n', 'data: UPDATED\n\n'],
      reloads: 0,
    },
    { name: 'no blank line yet', pieces: ['data: UPDATE\n'], reloads: 0 },
    { name: 'two in one piece', pieces: ['data: UPDATE\n\ndata: UPD', 'ATE\n\n'], reloads: 2 },
  ];
  for (const c of cases) {
    let written;
    const allWritten = new Promise((resolve) => (written = resolve));
    const node = await standInNode(async (request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const piece of c.pieces) {
        await new Promise((resolve) => setTimeout(resolve, 60));
        response.write(piece);
      }
      written();
    });
    const listening = listenTo(node.url);
    await allWritten;
    await new Promise((resolve) => setTimeout(resolve, 150));
    listening.live.stop();
    await node.close();
    assert.equal(listening.reloads, c.reloads, c.name);
  }
});

test('a listen request left unanswered, or a stream gone silent, is given up and opened again', async () => {
  const cases = [
    { name: 'no answer', first: () => {} },
    {
      name: 'silent after its headers',
      first: (response) => response.writeHead(200, { 'Content-Type': 'text/event-stream' }),
    },
  ];
  for (const c of cases) {
    let requests = 0;
    const node = await standInNode((request, response) => {
      requests += 1;
      if (requests === 1) return c.first(response);
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      response.write('data: UPDATE\n\n');
    });
    const listening = listenTo(node.url, { answerLimitMs: 200, silenceLimitMs: 200 });
    const { timers } = listening;
    try {
      // Not testkit's waitFor: the time runs out quietly and the assertions
      // below say what was (not) reached.
      const deadline = Date.now() + 5000;
      while (timers.pending.size === 0 && Date.now() < deadline) await settle();
      assert.equal(timers.pending.size, 1, `${c.name}: a re-open is planned`);
      assert.equal(listening.reloads, 0, c.name);
      timers.runAll();
      while (listening.reloads < 2 && Date.now() < deadline) await settle();
      assert.equal(requests, 2, c.name);
      assert.equal(listening.reloads, 2, `${c.name}: once back, and for the announcement`);
    } finally {
      listening.live.stop();
      await node.close();
    }
  }
});
