// Tokens: one token works on every node holding the deployment's secret;
// missing, forged, foreign and expired tokens get 401 and change nothing.
// Also the secret file's own rules.

import assert from 'node:assert/strict';
import { readFile, stat, writeFile } from 'node:fs/promises';
import { before, describe, test } from 'node:test';

import { apiUrl, parts, readRecord, request, store } from '../../testkit/node-api.mjs';
import { NodeFixture, useNodeFixture } from './harness/fixture.mjs';
import { createSecret, issueToken, runCli } from '../../testkit/nodes.mjs';

describe('a token signed with the shared secret', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'mallory', 'carol'] });
  const nodes = [];

  before(async () => {
    for (const name of ['n1', 'n2', 'n3']) nodes.push(await fixture.startNode(name));
  });

  test('is URL-safe, longer than 20 characters, and accepted by all three nodes', async () => {
    const token = fixture.tokens.alice;
    assert.ok(token.length > 20, token);
    assert.match(token, /^[A-Za-z0-9._~-]+$/);
    for (const [k, node] of nodes.entries()) {
      const payload = parts([k, `part-on-node-${k}`]);
      const stored = await store(node, token, 'room-shared-token', payload);
      assert.equal(stored.status, 200, stored.text);
      assert.deepEqual(await readRecord(node, token, 'room-shared-token'), payload);
    }
  });

  test('is refused when missing, forged, foreign or expired, and nothing changes', async () => {
    const good = fixture.tokens.alice;
    const node = nodes[0];
    const seed = parts([0, 'seed']);
    assert.equal((await store(node, good, 'guarded', seed)).status, 200);

    const other = await NodeFixture.create({ accounts: ['alice'] });
    try {
      const foreign = other.tokens.alice;
      const { secret } = fixture;
      const expiredByDate = await issueToken(secret, 'alice', [
        '--expires-at',
        String(Math.floor(Date.now() / 1000) - 60),
      ]);
      const expiredByDays = await issueToken(secret, 'alice', ['--days', '0']);
      const { mallory } = fixture.tokens;
      const [tag, , expiry, mac] = good.split('.');
      const [, malloryAccount] = mallory.split('.');
      const flippedMac = mac.slice(0, -2) + (mac.at(-2) === 'A' ? 'B' : 'A') + mac.at(-1);

      const cases = [
        ['no Authorization header', {}],
        ['empty bearer', { Authorization: 'Bearer ' }],
        ['another scheme', { Authorization: `Basic ${good}` }],
        ['token without scheme', { Authorization: good }],
        [
          'altered signature',
          { Authorization: `Bearer ${[tag, good.split('.')[1], expiry, flippedMac].join('.')}` },
        ],
        [
          'account swapped under the same signature',
          { Authorization: `Bearer ${[tag, malloryAccount, expiry, mac].join('.')}` },
        ],
        [
          'expiry pushed out under the same signature',
          {
            Authorization: `Bearer ${[tag, good.split('.')[1], String(Number(expiry) + 1), mac].join('.')}`,
          },
        ],
        ['signed with another secret', { Authorization: `Bearer ${foreign}` }],
        ['expired (--expires-at in the past)', { Authorization: `Bearer ${expiredByDate}` }],
        ['expired (--days 0)', { Authorization: `Bearer ${expiredByDays}` }],
        ['garbage', { Authorization: 'Bearer not-a-token-at-all-but-long-enough' }],
        ['truncated', { Authorization: `Bearer ${good.slice(0, -5)}` }],
      ];
      for (const [name, headers] of cases) {
        for (const [method, name2, body] of [
          ['POST', 'hereyouare', JSON.stringify(parts([0, `by ${name}`]))],
          ['GET', 'getcurrent', undefined],
          ['GET', 'listen', undefined],
        ]) {
          const answer = await request(apiUrl(node, name2, 'guarded'), {
            method,
            headers: { 'Content-Type': 'application/json', ...headers },
            body,
          });
          assert.equal(answer.status, 401, `${name}, ${name2}: ${answer.status} ${answer.text}`);
          assert.equal(typeof answer.json().error, 'string', name);
          assert.match(answer.headers['www-authenticate'] ?? '', /^Bearer/, name);
        }
        assert.deepEqual(
          await readRecord(node, good, 'guarded'),
          seed,
          `${name} changed the record`,
        );
      }
    } finally {
      await other.close();
    }
  });

  test('never appears in the node log', async () => {
    const token = fixture.tokens.carol;
    await store(nodes[1], token, 'room-log', parts([1, 'x']));
    await readRecord(nodes[1], token, 'room-log');
    const mac = token.split('.').at(-1);
    assert.ok(
      nodes[1].logLines().some((line) => line.event === 'request' && line.account === 'carol'),
    );
    assert.ok(!nodes[1].stderr.includes(mac), "the token's signature is in the log");
    assert.ok(!nodes[1].stderr.includes('Bearer'), 'an Authorization header is in the log');
    assert.ok(!nodes[1].stderr.includes('room-log'), 'a record id (query string) is in the log');
  });
});

describe('the secret file', () => {
  const fixture = useNodeFixture();

  test('is created with mode 0600 and never overwritten', async () => {
    const path = await createSecret(fixture.dir.path, 'created.key');
    const info = await stat(path);
    assert.equal(info.mode & 0o777, 0o600);
    const before = await readFile(path);
    assert.ok(before.length >= 32);
    const again = await runCli(['secret', 'create', path]);
    assert.equal(again.code, 1);
    assert.match(again.stderr, /already exists/);
    assert.deepEqual(await readFile(path), before);
  });

  test('with --if-missing is created once, then left as it is', async () => {
    const path = fixture.dir.join('service.key');
    const first = await runCli(['secret', 'create', '--if-missing', path]);
    assert.equal(first.code, 0, first.stderr);
    assert.equal((await stat(path)).mode & 0o777, 0o600);
    const created = await readFile(path);
    assert.ok(created.length >= 32);
    const again = await runCli(['secret', 'create', '--if-missing', path]);
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /left as it is/);
    assert.deepEqual(await readFile(path), created);
    const valued = await runCli(['secret', 'create', '--if-missing=yes', path]);
    assert.equal(valued.code, 2);
    assert.match(valued.stderr, /--if-missing takes no value/);
  });

  test('that is trivial is refused by token issue and by serve', async () => {
    const cases = [
      ['short.key', 'only-31-bytes-of-secret-text-xx'],
      ['uniform.key', 'a'.repeat(64)],
    ];
    for (const [name, content] of cases) {
      const path = fixture.dir.join(name);
      await writeFile(path, content, { mode: 0o600 });
      const issued = await runCli(['token', 'issue', '--secret-file', path, '--account', 'alice']);
      assert.equal(issued.code, 1, name);
      assert.equal(issued.stdout, '', name);
      const served = await runCli([
        'serve',
        '--listen',
        '127.0.0.1:0',
        '--data',
        fixture.dir.join(`data-${name}`),
        '--secret-file',
        path,
      ]);
      assert.equal(served.code, 1, `${name}: ${served.stderr}`);
      assert.doesNotMatch(served.stdout, /listening on/);
    }
    const missing = await runCli([
      'token',
      'issue',
      '--secret-file',
      fixture.dir.join('absent.key'),
      '--account',
      'alice',
    ]);
    assert.equal(missing.code, 1);
  });

  test('token issue refuses bad account names and conflicting expiries', async () => {
    const path = await createSecret(fixture.dir.path, 'accounts.key');
    for (const account of ['', 'has space', 'semi;colon', 'x'.repeat(65), 'ünï']) {
      const result = await runCli(['token', 'issue', '--secret-file', path, '--account', account]);
      assert.equal(result.code, 2, `account ${JSON.stringify(account)}`);
      assert.equal(result.stdout, '');
    }
    const both = await runCli([
      'token',
      'issue',
      '--secret-file',
      path,
      '--account',
      'a',
      '--days',
      '1',
      '--expires-at',
      '99999999999',
    ]);
    assert.equal(both.code, 2);
  });
});
