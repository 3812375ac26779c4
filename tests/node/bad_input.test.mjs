// Bad input: each gets a clear 4xx with {"error": "…"}, and the record it
// aimed at is exactly as before (same parts, no new version).

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  apiUrl,
  bearer,
  parts,
  rawExchange,
  rawStatus,
  readRecord,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { runCli } from '../../testkit/nodes.mjs';

const MAX_BODY = 4096;
const MAX_RECORD_ID = 64;
const TARGET = 'target-room';
const SEED = parts([0, 'seed-0'], [1, 'seed-1']);

describe('bad input', () => {
  const fixture = useNodeFixture({ accounts: ['alice'] });
  let node;
  let token;

  before(async () => {
    node = await fixture.startNode('data', {
      args: ['--max-body', String(MAX_BODY), '--max-record-id', String(MAX_RECORD_ID)],
    });
    token = fixture.tokens.alice;
    assert.equal((await store(node, token, TARGET, SEED)).status, 200);
  });

  async function assertUnchanged(what) {
    assert.deepEqual(await readRecord(node, token, TARGET), SEED, `${what} changed the record`);
  }

  test('malformed parts are refused with 400', async () => {
    const bodies = [
      ['not JSON', '{"parts":[{"i":0,"d":"x"}'],
      ['empty body', ''],
      ['a list, not an object', '[{"i":0,"d":"x"}]'],
      ['no parts member', '{"part":[{"i":0,"d":"x"}]}'],
      ['parts is a text', '{"parts":"abc"}'],
      ['parts is null', '{"parts":null}'],
      ['no parts at all', '{"parts":[]}'],
      ['four parts', JSON.stringify(parts([0, 'a'], [1, 'b'], [2, 'c'], [0, 'd']))],
      ['index 3', JSON.stringify(parts([3, 'a']))],
      ['index -1', JSON.stringify(parts([-1, 'a']))],
      ['index 1.5', '{"parts":[{"i":1.5,"d":"a"}]}'],
      ['index 1.0', '{"parts":[{"i":1.0,"d":"a"}]}'],
      ['index as text', '{"parts":[{"i":"1","d":"a"}]}'],
      ['index missing', '{"parts":[{"d":"a"}]}'],
      ['data as number', '{"parts":[{"i":0,"d":5}]}'],
      ['data null', '{"parts":[{"i":0,"d":null}]}'],
      ['data missing', '{"parts":[{"i":0}]}'],
      ['a part that is not an object', '{"parts":[{"i":0,"d":"a"},"b"]}'],
      ['duplicate indices', JSON.stringify(parts([1, 'a'], [1, 'b']))],
      [
        'valid part then an invalid one',
        JSON.stringify({
          parts: [
            { i: 0, d: 'ok' },
            { i: 9, d: 'bad' },
          ],
        }),
      ],
      ['deeply nested', `{"parts":[{"i":0,"d":"a","x":${'['.repeat(64)}${']'.repeat(64)}}]}`],
      ['index -0', '{"parts":[{"i":-0,"d":"a"}]}'],
      ['parts given twice', '{"parts":[{"i":0,"d":"a"}],"parts":[{"i":1,"d":"b"}]}'],
      ['a part with two indices', '{"parts":[{"i":0,"i":1,"d":"a"}]}'],
      ['a part with two data', '{"parts":[{"i":0,"d":"a","d":"b"}]}'],
      ['a key twice in an extra member', '{"parts":[{"i":0,"d":"a"}],"x":{"k":1,"k":2}}'],
      ['a member beside parts', '{"parts":[{"i":0,"d":"a"}],"version":7}'],
    ];
    for (const [name, body] of bodies) {
      const answer = await store(node, token, TARGET, body);
      assert.equal(answer.status, 400, `${name}: ${answer.status} ${answer.text}`);
      assert.equal(typeof answer.json().error, 'string', name);
      await assertUnchanged(name);
    }
  });

  test('a body that is not UTF-8 is refused with 400', async () => {
    const body = Buffer.concat([
      Buffer.from('{"parts":[{"i":0,"d":"'),
      Buffer.from([0xc3, 0x28]),
      Buffer.from('"}]}'),
    ]);
    const answer = await request(apiUrl(node, 'hereyouare', TARGET), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...bearer(token) },
      body,
    });
    assert.equal(answer.status, 400, answer.text);
    await assertUnchanged('invalid UTF-8');
  });

  test('a body over the limit is refused with 413, with and without Content-Length', async () => {
    const big = JSON.stringify(parts([0, 'x'.repeat(MAX_BODY)]));
    const declared = await store(node, token, TARGET, big);
    assert.equal(declared.status, 413, declared.text);
    assert.equal(typeof declared.json().error, 'string');
    await assertUnchanged('an oversized body');

    // Chunked: the size is only known while reading.
    const head =
      `POST /api/hereyouare?recordId=${TARGET} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n` +
      'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n';
    const chunk = `${big.length.toString(16)}\r\n${big}\r\n0\r\n\r\n`;
    const raw = await rawExchange(node.port, head + chunk);
    assert.equal(rawStatus(raw), 413, raw.slice(0, 200));
    await assertUnchanged('an oversized chunked body');

    // Just under the limit is fine (on another record).
    const fits = JSON.stringify(parts([0, 'y'.repeat(MAX_BODY - 40)]));
    assert.ok(fits.length <= MAX_BODY);
    assert.equal((await store(node, token, 'fits', fits)).status, 200);
  });

  test('bad record ids are refused with 400', async () => {
    const queries = [
      ['missing', ''],
      ['empty', '?recordId='],
      ['only other parameters', '?id=target-room'],
      ['overlong', `?recordId=${'x'.repeat(MAX_RECORD_ID + 1)}`],
      [
        'overlong once decoded is measured in bytes',
        `?recordId=${encodeURIComponent('é'.repeat(MAX_RECORD_ID / 2 + 1))}`,
      ],
      ['given twice', `?recordId=${TARGET}&recordId=${TARGET}`],
      ['malformed escape', '?recordId=target%zzroom'],
      ['truncated escape', '?recordId=target-room%2'],
      ['not UTF-8', '?recordId=target%C3%28'],
      ['NUL', '?recordId=target%00room'],
    ];
    for (const [name, query] of queries) {
      for (const [method, path, body] of [
        ['POST', 'hereyouare', JSON.stringify(parts([0, name]))],
        ['GET', 'getcurrent', undefined],
        ['GET', 'listen', undefined],
      ]) {
        const answer = await request(`${node.url}/api/${path}${query}`, {
          method,
          headers: { 'Content-Type': 'application/json', ...bearer(token) },
          body,
        });
        assert.equal(answer.status, 400, `${name} on ${path}: ${answer.status} ${answer.text}`);
        assert.equal(typeof answer.json().error, 'string');
      }
      await assertUnchanged(name);
    }
    // The longest id allowed is fine.
    assert.equal(
      (await store(node, token, 'x'.repeat(MAX_RECORD_ID), parts([0, 'longest']))).status,
      200,
    );
  });

  test('unknown paths, wrong methods and other content types are refused', async () => {
    const body = JSON.stringify(parts([0, 'sneaky']));
    const cases = [
      ['unknown /api path', 'POST', `/api/store?recordId=${TARGET}`, 404],
      ['unknown path', 'GET', '/nope', 404],
      ['/api itself', 'GET', '/api', 404],
      ['trailing slash', 'POST', `/api/hereyouare/?recordId=${TARGET}`, 404],
      ['GET on the store path', 'GET', `/api/hereyouare?recordId=${TARGET}`, 405],
      ['PUT on the store path', 'PUT', `/api/hereyouare?recordId=${TARGET}`, 405],
      ['POST on the read path', 'POST', `/api/getcurrent?recordId=${TARGET}`, 405],
      ['DELETE on the read path', 'DELETE', `/api/getcurrent?recordId=${TARGET}`, 405],
      ['POST on the listen path', 'POST', `/api/listen?recordId=${TARGET}`, 405],
      ['POST on /healthz', 'POST', '/healthz', 405],
    ];
    for (const [name, method, path, status] of cases) {
      const answer = await request(`${node.url}${path}`, {
        method,
        headers: { 'Content-Type': 'application/json', ...bearer(token) },
        body: method === 'GET' ? undefined : body,
      });
      assert.equal(answer.status, status, `${name}: ${answer.status} ${answer.text}`);
      assert.equal(typeof answer.json().error, 'string', name);
      if (status === 405) assert.ok(answer.headers.allow, `${name} has no Allow header`);
      await assertUnchanged(name);
    }
    const plain = await store(node, token, TARGET, body, {
      headers: { 'Content-Type': 'text/plain' },
    });
    assert.equal(plain.status, 415, plain.text);
    await assertUnchanged('text/plain');
  });

  test('malformed HTTP is answered with 400 and the connection closed', async () => {
    for (const text of [
      'GARBAGE\r\n\r\n',
      'GET /healthz HTTP/9.9\r\n\r\n',
      `GET /healthz HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n`,
    ]) {
      const raw = await rawExchange(node.port, text);
      assert.equal(rawStatus(raw), 400, JSON.stringify(raw.slice(0, 120)));
    }
    const header = await rawExchange(
      node.port,
      `GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(32 * 1024)}\r\n\r\n`,
    );
    assert.equal(rawStatus(header), 431, header.slice(0, 120));
  });

  test('doubtful framing is answered 400 once, and nothing after it is read as a request', async () => {
    // What follows each header would be a second request to a reader that
    // framed the first differently: it must get no answer of its own.
    const smuggled = 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n';
    const body = JSON.stringify(parts([0, 'smuggled']));
    const chunked = `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`;
    const post = (headers, rest) =>
      `POST /api/hereyouare?recordId=${TARGET} HTTP/1.1\r\nHost: x\r\n` +
      `Authorization: Bearer ${token}\r\nContent-Type: application/json\r\n${headers}\r\n${rest}`;
    const cases = [
      ['chunked then gzip', post('Transfer-Encoding: chunked, gzip\r\n', chunked + smuggled)],
      ['gzip alone', post('Transfer-Encoding: gzip\r\n', body + smuggled)],
      [
        'two Transfer-Encoding headers',
        post('Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n', chunked + smuggled),
      ],
      [
        'Transfer-Encoding and Content-Length',
        post(
          `Transfer-Encoding: chunked\r\nContent-Length: ${chunked.length}\r\n`,
          chunked + smuggled,
        ),
      ],
      [
        'differing Content-Lengths',
        post(`Content-Length: ${body.length}\r\nContent-Length: 5\r\n`, body + smuggled),
      ],
      [
        'two Authorization headers',
        post(
          `Authorization: Bearer ${token}\r\nContent-Length: ${body.length}\r\n`,
          body + smuggled,
        ),
      ],
    ];
    for (const [name, text] of cases) {
      const raw = await rawExchange(node.port, text);
      assert.equal(rawStatus(raw), 400, `${name}: ${JSON.stringify(raw.slice(0, 160))}`);
      assert.equal(
        raw.match(/HTTP\/1\.1 \d{3}/g).length,
        1,
        `${name}: answers ${JSON.stringify(raw)}`,
      );
      await assertUnchanged(name);
    }
    // Framing that is sound is served as before.
    const plain = await rawExchange(
      node.port,
      `GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`,
    );
    assert.equal(rawStatus(plain), 200, plain.slice(0, 120));
  });

  test('none of it left a version behind', async () => {
    const history = await runCli([
      'history',
      'list',
      ...(await fixture.storeArgs('data')),
      '--record',
      TARGET,
    ]);
    assert.equal(history.code, 0, history.stderr);
    const lines = history.stdout.trim().split('\n');
    assert.equal(lines.length, 1, history.stdout);
    assert.match(lines[0], /^1\t.*\tcurrent$/);
  });
});
