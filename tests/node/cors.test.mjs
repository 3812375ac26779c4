// Cross-origin rules: preflights answered for the configured origins only,
// the request's origin echoed only when it is configured (and the record
// version header then readable by the page), requests without Origin served
// as usual.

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
import { useNodeFixture } from './harness/fixture.mjs';

const WEB_APP = 'http://127.0.0.1:8401';
const DESKTOP = 'vondrel://localhost';

describe('cross-origin requests', () => {
  const fixture = useNodeFixture({ accounts: ['alice'] });
  let node;
  let token;

  before(async () => {
    node = await fixture.startNode('data', { allowOrigins: [WEB_APP, DESKTOP] });
    token = fixture.tokens.alice;
    await store(node, token, 'room-cors', parts([0, 'x']));
  });

  function preflight(path, origin, method = 'GET', requestHeaders = 'authorization') {
    return request(`${node.url}${path}`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': method,
        'Access-Control-Request-Headers': requestHeaders,
      },
    });
  }

  test("a preflight from a configured origin is allowed with the client's methods and headers", async () => {
    for (const origin of [WEB_APP, DESKTOP]) {
      for (const [name, method, headers] of [
        ['getcurrent', 'GET', 'authorization'],
        ['hereyouare', 'POST', 'authorization,content-type,vondrel-if-version'],
        ['listen', 'GET', 'accept,authorization'],
      ]) {
        const answer = await preflight(`/api/${name}?recordId=room-cors`, origin, method, headers);
        assert.ok(
          answer.status === 204 || answer.status === 200,
          `${origin} ${name}: ${answer.status}`,
        );
        assert.equal(answer.headers['access-control-allow-origin'], origin);
        assert.match(answer.headers.vary ?? '', /Origin/);
        const methods = (answer.headers['access-control-allow-methods'] ?? '').split(/,\s*/);
        for (const m of ['GET', 'POST', 'OPTIONS'])
          assert.ok(methods.includes(m), `${m} not allowed`);
        const allowed = (answer.headers['access-control-allow-headers'] ?? '')
          .toLowerCase()
          .split(/,\s*/);
        for (const h of ['authorization', 'content-type', 'accept', 'vondrel-if-version'])
          assert.ok(allowed.includes(h), `${h} not allowed`);
      }
    }
  });

  test('any other origin gets no CORS headers, however close it looks', async () => {
    const others = [
      'http://evil.example',
      'http://127.0.0.1:8402',
      `${WEB_APP}/`,
      'HTTP://127.0.0.1:8401',
      'http://127.0.0.1:84011',
      'http://127.0.0.1',
      'null',
      'vondrel://localhost.evil',
      `${WEB_APP}, ${DESKTOP}`,
    ];
    for (const origin of others) {
      const answer = await preflight('/api/getcurrent?recordId=room-cors', origin);
      assert.equal(
        answer.headers['access-control-allow-origin'],
        undefined,
        `preflight from ${origin}`,
      );
      assert.equal(
        answer.headers['access-control-allow-methods'],
        undefined,
        `preflight from ${origin}`,
      );
      const read = await request(apiUrl(node, 'getcurrent', 'room-cors'), {
        headers: { Origin: origin, ...bearer(token) },
      });
      assert.equal(read.headers['access-control-allow-origin'], undefined, `read from ${origin}`);
      assert.equal(read.headers['access-control-expose-headers'], undefined, `read from ${origin}`);
      assert.match(read.headers.vary ?? '', /Origin/);
    }
  });

  test('answers to a configured origin name it, errors included; requests without Origin are served', async () => {
    const read = await request(apiUrl(node, 'getcurrent', 'room-cors'), {
      headers: { Origin: WEB_APP, ...bearer(token) },
    });
    assert.equal(read.status, 200);
    assert.equal(read.headers['access-control-allow-origin'], WEB_APP);

    const wrote = await request(apiUrl(node, 'hereyouare', 'room-cors'), {
      method: 'POST',
      headers: {
        Origin: DESKTOP,
        'Content-Type': 'application/json',
        ...bearer(token),
        ...ifVersion(recordVersion(read)),
      },
      body: JSON.stringify(parts([0, 'y'])),
    });
    assert.equal(wrote.status, 200);
    assert.equal(wrote.headers['access-control-allow-origin'], DESKTOP);
    // The page reads the record's version from both answers.
    for (const answer of [read, wrote]) {
      const exposed = (answer.headers['access-control-expose-headers'] ?? '').split(/,\s*/);
      assert.ok(exposed.includes('Vondrel-Record-Version'), `exposed: ${exposed}`);
    }
    assert.equal(recordVersion(wrote), recordVersion(read) + 1);

    // The page must be able to read why it was refused.
    const refused = await request(apiUrl(node, 'getcurrent', 'room-cors'), {
      headers: { Origin: WEB_APP },
    });
    assert.equal(refused.status, 401);
    assert.equal(refused.headers['access-control-allow-origin'], WEB_APP);

    const noOrigin = await request(apiUrl(node, 'getcurrent', 'room-cors'), {
      headers: bearer(token),
    });
    assert.equal(noOrigin.status, 200);
    assert.deepEqual(noOrigin.json(), parts([0, 'y']));
    assert.equal(noOrigin.headers['access-control-allow-origin'], undefined);

    const stream = await ListenStream.open(node, token, 'room-cors', {
      headers: { Origin: WEB_APP },
    });
    try {
      assert.equal(stream.status, 200);
      assert.equal(stream.headers['access-control-allow-origin'], WEB_APP);
    } finally {
      stream.close();
    }
  });

  test('a node without --allow-origin admits no origin', async () => {
    const bare = await fixture.startNode('bare');
    try {
      const answer = await request(`${bare.url}/api/getcurrent?recordId=x`, {
        method: 'OPTIONS',
        headers: { Origin: WEB_APP, 'Access-Control-Request-Method': 'GET' },
      });
      assert.equal(answer.headers['access-control-allow-origin'], undefined);
    } finally {
      await bare.kill();
    }
  });

  test('origins that are not exact origins are refused at start-up', async () => {
    for (const origin of [
      '*',
      'null',
      'http://127.0.0.1:8401/',
      'http://127.0.0.1:8401/app',
      '127.0.0.1:8401',
    ]) {
      await assert.rejects(
        fixture.startNode('refused', { allowOrigins: [origin] }),
        /exited \(2\)/,
        origin,
      );
    }
  });
});
