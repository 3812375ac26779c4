// Tokens. Slot tokens: each node takes only its own slot's, signed by the
// issuer whose public key it holds, so a node can neither make a token the
// others take nor pass on one it was sent; tokens of the earlier form only
// where the node's settings still take them. Shared-secret tokens: one token
// works on every node holding the deployment's secret; missing, forged,
// foreign and expired tokens get 401 and change nothing. Also the key and
// secret files' own rules.

import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { before, describe, test } from 'node:test';

import { apiUrl, parts, readRecord, request, store } from '../../testkit/node-api.mjs';
import { NodeFixture, useNodeFixture } from './harness/fixture.mjs';
import {
  createSecret,
  createSigningKey,
  issueSlotTokens,
  issueToken,
  runCli,
  tokenForSlot,
} from '../../testkit/nodes.mjs';

// The status of a read of `recordId` on `node` with `token`.
const readStatus = async (node, token, recordId = 'slot-room') =>
  (
    await request(apiUrl(node, 'getcurrent', recordId), {
      headers: { Authorization: `Bearer ${token}` },
    })
  ).status;

describe('slot tokens', () => {
  const fixture = useNodeFixture();
  const nodes = [];
  let joined; // alice's tokens for the three slots, as she enters them

  before(async () => {
    for (const slot of [1, 2, 3]) nodes.push(await fixture.startNode(`slot${slot}`, { slot }));
    joined = await issueSlotTokens(fixture.keys.signingKey, 'alice');
  });

  test("each node takes its own slot's token, and refuses the others' (a token a node has seen)", async () => {
    assert.equal(joined.split('~').length, 3);
    assert.match(joined, /^[A-Za-z0-9._~-]+$/);
    for (const [k, node] of nodes.entries()) {
      const own = tokenForSlot(joined, k + 1);
      const payload = parts([k, `part-on-slot-${k + 1}`]);
      assert.equal((await store(node, own, 'slot-room', payload)).status, 200);
      assert.deepEqual(await readRecord(node, own, 'slot-room'), payload);
      for (const other of [1, 2, 3].filter((slot) => slot !== k + 1)) {
        const answer = await request(apiUrl(node, 'getcurrent', 'slot-room'), {
          headers: { Authorization: `Bearer ${tokenForSlot(joined, other)}` },
        });
        assert.equal(answer.status, 401, `slot ${other}'s token on slot ${k + 1}`);
        assert.equal(answer.json().error, 'token for another node');
      }
      assert.equal(await readStatus(node, joined), 401, 'the joined text as one token');
    }
  });

  test('what a breached node holds makes no token the others take', async () => {
    // The breached node holds the public key (and, in a deployment moving
    // over, the shared secret): it can sign with neither, so it can only
    // try a key pair of its own, an altered token, or the earlier form.
    const attackerDir = fixture.dir.join('attacker');
    await mkdir(attackerDir);
    const own = await createSigningKey(attackerDir);
    const mallory = await issueSlotTokens(fixture.keys.signingKey, 'mallory');
    const minted = await issueSlotTokens(own.signingKey, 'alice');
    const shared = await issueToken(fixture.secret, 'alice');
    const good = tokenForSlot(joined, 2);
    const [tag, account, expiry, slot, signature] = good.split('.');
    const malloryAccount = tokenForSlot(mallory, 2).split('.')[1];
    const cases = [
      ['signed with another key', tokenForSlot(minted, 2)],
      ['the slot changed under the signature', [tag, account, expiry, '1', signature].join('.')],
      [
        'the account swapped under the signature',
        [tag, malloryAccount, expiry, slot, signature].join('.'),
      ],
      [
        'the expiry pushed out',
        [tag, account, String(Number(expiry) + 1), slot, signature].join('.'),
      ],
      ['the signature cut short', good.slice(0, -4)],
      ['the earlier form, signed with the shared secret', shared],
    ];
    for (const [name, token] of cases) assert.equal(await readStatus(nodes[1], token), 401, name);
    assert.equal(await readStatus(nodes[1], good), 200, "alice's own token still works");
  });

  test('an expired slot token is refused', async () => {
    const expired = await issueSlotTokens(fixture.keys.signingKey, 'alice', ['--days', '0'], {
      slots: 1,
    });
    const answer = await request(apiUrl(nodes[0], 'getcurrent', 'slot-room'), {
      headers: { Authorization: `Bearer ${expired}` },
    });
    assert.equal(answer.status, 401);
    assert.equal(answer.json().error, 'token expired');
  });

  test('tokens of the earlier form are taken beside slot tokens only until the date set', async () => {
    const shared = await issueToken(fixture.secret, 'alice');
    const slotOne = tokenForSlot(joined, 1);
    const today = new Date().toISOString().slice(0, 10);
    const cases = [
      // [settings, shared-secret token, slot token]
      ['a slot key only', [], 401, 200],
      ['the secret only (a deployment that has not moved)', null, 200, 401],
      [
        'both, until today',
        ['--secret-file', fixture.secret, '--legacy-tokens-until', today],
        200,
        200,
      ],
      [
        'both, until a day gone',
        ['--secret-file', fixture.secret, '--legacy-tokens-until', '2020-01-31'],
        401,
        200,
      ],
    ];
    for (const [n, [name, args, sharedStatus, slotStatus]] of cases.entries()) {
      const node =
        args === null
          ? await fixture.startNode(`moving-${n}`, {
              tokenKey: undefined,
              secretFile: fixture.secret,
            })
          : await fixture.startNode(`moving-${n}`, { args });
      try {
        assert.equal(await readStatus(node, shared), sharedStatus, `${name}: the earlier form`);
        assert.equal(await readStatus(node, slotOne), slotStatus, `${name}: a slot token`);
      } finally {
        await node.stop();
      }
    }
  });

  test('settings that leave the tokens unclear are refused at start', async () => {
    const key = fixture.keys.tokenKey;
    const secret = fixture.secret;
    const cases = [
      [[], /token-key \(with slot\) or secret-file is required/],
      [['--token-key', key], /slot is required with token-key/],
      [['--secret-file', secret, '--slot', '1'], /slot goes with token-key/],
      [['--token-key', key, '--slot', '100'], /slot must be between 1 and 99/],
      [
        ['--token-key', key, '--slot', '1', '--secret-file', secret],
        /legacy-tokens-until is required/,
      ],
      [
        ['--secret-file', secret, '--legacy-tokens-until', '2027-02-30'],
        /must be a date YYYY-MM-DD/,
      ],
      [['--token-key', secret, '--slot', '1'], /holds no Ed25519 public key/],
      [['--token-key', fixture.keys.signingKey, '--slot', '1'], /holds no Ed25519 public key/],
    ];
    for (const [args, message] of cases) {
      const served = await runCli([
        'serve',
        '--listen',
        '127.0.0.1:0',
        '--data',
        fixture.dir.join('refused'),
        ...args,
      ]);
      assert.notEqual(served.code, 0, args.join(' '));
      assert.match(served.stderr, message, args.join(' '));
      assert.doesNotMatch(served.stdout, /listening on/);
    }
  });

  test('the key pair: the private key mode 0600, neither file ever overwritten', async () => {
    const dir = fixture.dir.join('pair'); // pair.key, pair.pub
    const created = await runCli(['signing-key', 'create', `${dir}.key`, `${dir}.pub`]);
    assert.equal(created.code, 0, created.stderr);
    assert.equal((await stat(`${dir}.key`)).mode & 0o777, 0o600);
    assert.equal((await stat(`${dir}.pub`)).mode & 0o777, 0o644);
    const before = [await readFile(`${dir}.key`), await readFile(`${dir}.pub`)];
    for (const [key, pub] of [
      [`${dir}.key`, `${dir}.other.pub`],
      [`${dir}.other.key`, `${dir}.pub`],
    ]) {
      const again = await runCli(['signing-key', 'create', key, pub]);
      assert.equal(again.code, 1, `${key} ${pub}`);
      assert.match(again.stderr, /already exists/);
    }
    assert.deepEqual([await readFile(`${dir}.key`), await readFile(`${dir}.pub`)], before);
    const issued = await runCli([
      'token',
      'issue',
      '--signing-key',
      `${dir}.pub`,
      '--account',
      'a',
    ]);
    assert.equal(issued.code, 1, 'the public key signs nothing');
    assert.equal(issued.stdout, '');
  });
});

describe('a token signed with the shared secret', () => {
  const fixture = useNodeFixture({
    accounts: ['alice', 'mallory', 'carol'],
    tokenForm: 'shared-secret',
  });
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

    const other = await NodeFixture.create({ accounts: ['alice'], tokenForm: 'shared-secret' });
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
