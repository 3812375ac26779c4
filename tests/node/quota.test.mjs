// Each account's total quota: the bytes of the current and earlier versions
// it stored, whatever record they are in. A store over it is refused with
// 403 and changes nothing, after the account's own oldest earlier versions
// have been dropped when that makes room; other accounts and reads go on;
// the totals survive a restart, kill -9 and an older database's upgrade,
// and stay equal to the versions kept; `quota show` prints them.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { parts, readRecord, store } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { runCli } from '../../testkit/nodes.mjs';

// A payload whose canonical body is exactly `bytes` bytes long.
function payloadOf(bytes, tag) {
  const overhead = JSON.stringify(parts([0, tag])).length;
  return parts([0, tag + 'x'.repeat(bytes - overhead)]);
}

const KB = 1000;
const QUOTA = 3 * KB;
// Quota 3000 bytes; bodies up to 2 KiB.
const QUOTA_ARGS = ['--account-quota', String(QUOTA), '--max-body', '2K'];

describe('the total quota per account', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob', 'carol'] });

  async function quotaShow(name, account, ...extra) {
    const result = await runCli([
      'quota',
      'show',
      ...(await fixture.storeArgs(name)),
      '--account',
      account,
      ...extra,
    ]);
    assert.equal(result.code, 0, result.stderr);
    return Object.fromEntries(
      result.stdout
        .trim()
        .split('\n')
        .map((line) => line.split('\t')),
    );
  }

  async function versions(name, record) {
    const listed = await runCli([
      'history',
      'list',
      ...(await fixture.storeArgs(name)),
      '--record',
      record,
    ]);
    assert.equal(listed.code, 0, listed.stderr);
    return listed.stdout
      .trim()
      .split('\n')
      .map((line) => Number(line.split('\t')[0]));
  }

  test('an account at its quota is refused; others store, it reads; a restart keeps the totals', async () => {
    const { alice, bob } = fixture.tokens;
    let node = await fixture.startNode('full', { args: [...QUOTA_ARGS, '--history', '0'] });
    try {
      for (const room of ['full-1', 'full-2', 'full-3'])
        assert.equal((await store(node, alice, room, payloadOf(KB, room))).status, 200);
      // Bob's shared record holds bob's bytes until alice replaces it.
      assert.equal((await store(node, bob, 'full-b', payloadOf(KB, 'b'))).status, 200);

      const refusals = [
        ['a new record', 'full-4', payloadOf(KB, 'new')],
        ['a larger version of her own record', 'full-1', payloadOf(KB + 1, 'larger')],
        ["bob's shared record", 'full-b', payloadOf(KB, 'over-bob')],
      ];
      for (const [what, room, payload] of refusals) {
        const refused = await store(node, alice, room, payload);
        assert.equal(refused.status, 403, what);
        assert.deepEqual(refused.json(), {
          error: `this account's storage quota (${QUOTA} bytes) is used up`,
        });
      }
      // Nothing changed: the records read as before, for her too.
      assert.deepEqual(await readRecord(node, alice, 'full-4'), {});
      assert.deepEqual(await readRecord(node, alice, 'full-1'), payloadOf(KB, 'full-1'));
      assert.deepEqual(await readRecord(node, alice, 'full-b'), payloadOf(KB, 'b'));
      // Another account stores; a version that does not grow her total is taken.
      assert.equal((await store(node, bob, 'full-b2', payloadOf(KB, 'b2'))).status, 200);
      assert.equal((await store(node, alice, 'full-2', payloadOf(KB, 'same'))).status, 200);
      assert.equal((await store(node, alice, 'full-3', payloadOf(KB / 2, 'less'))).status, 200);
      assert.deepEqual(await quotaShow('full', 'alice'), {
        current: String(2.5 * KB),
        history: '0',
        total: String(2.5 * KB),
      });

      await node.stop();
      const quotaArgs = ['--account-quota', String(QUOTA)];
      for (const account of ['alice', 'bob']) {
        assert.deepEqual(await quotaShow('full', account, ...quotaArgs), {
          current: String(account === 'alice' ? 2.5 * KB : 2 * KB),
          history: '0',
          total: String(account === 'alice' ? 2.5 * KB : 2 * KB),
          quota: String(QUOTA),
        });
      }

      node = await fixture.startNode('full', { args: [...QUOTA_ARGS, '--history', '0'] });
      assert.equal((await store(node, alice, 'full-5', payloadOf(KB, 'again'))).status, 403);
      assert.equal((await store(node, alice, 'full-5', payloadOf(KB / 2, 'fits'))).status, 200);
      assert.equal((await store(node, bob, 'full-5', payloadOf(KB, 'bob'))).status, 200);
    } finally {
      await node.stop();
    }
  });

  test("the account's own oldest earlier versions are dropped before a store is refused", async () => {
    const { alice, bob } = fixture.tokens;
    const node = await fixture.startNode('trim', { args: QUOTA_ARGS });
    try {
      // room-t: v1 bob's, v2 to v4 alice's; alice keeps 1000 current + 2000 earlier.
      assert.equal((await store(node, bob, 'room-t', payloadOf(KB, 'v1'))).status, 200);
      for (const v of ['v2', 'v3', 'v4'])
        assert.equal((await store(node, alice, 'room-t', payloadOf(KB, v))).status, 200);
      assert.deepEqual(await versions('trim', 'room-t'), [4, 3, 2, 1]);

      // v5 would make her 4000: her oldest earlier version (v2) goes, bob's v1 stays.
      assert.equal((await store(node, alice, 'room-t', payloadOf(KB, 'v5'))).status, 200);
      assert.deepEqual(await versions('trim', 'room-t'), [5, 4, 3, 1]);
      assert.deepEqual(await quotaShow('trim', 'alice'), {
        current: String(KB),
        history: String(2 * KB),
        total: String(3 * KB),
      });

      // 2000 bytes more: dropping all her earlier versions (2000 bytes) makes room.
      assert.equal((await store(node, alice, 'room-u', payloadOf(2 * KB, 'u'))).status, 200);
      assert.deepEqual(await versions('trim', 'room-t'), [5, 1]);
      // ...but nothing is left to drop now: refused, and her versions stay.
      const refused = await store(node, alice, 'room-w', payloadOf(KB, 'w'));
      assert.equal(refused.status, 403);
      assert.deepEqual(await readRecord(node, alice, 'room-w'), {});
      assert.deepEqual(await versions('trim', 'room-t'), [5, 1]);
      assert.deepEqual(await quotaShow('trim', 'bob'), {
        current: '0',
        history: String(KB),
        total: String(KB),
      });
    } finally {
      await node.stop();
    }
  });

  test('a refused store drops none of the earlier versions when they cannot make room', async () => {
    const { alice } = fixture.tokens;
    const node = await fixture.startNode('keep', { args: QUOTA_ARGS });
    try {
      // 1000 current + 1000 earlier in room-k, 1000 in room-l: 3000.
      for (const [room, v] of [
        ['room-k', 'k1'],
        ['room-k', 'k2'],
        ['room-l', 'l1'],
      ])
        assert.equal((await store(node, alice, room, payloadOf(KB, v))).status, 200);
      // 2000 more: dropping her 1000 earlier bytes is not enough.
      assert.equal((await store(node, alice, 'room-m', payloadOf(2 * KB, 'm'))).status, 403);
      assert.deepEqual(await versions('keep', 'room-k'), [2, 1]);
      assert.deepEqual(await quotaShow('keep', 'alice'), {
        current: String(2 * KB),
        history: String(KB),
        total: String(3 * KB),
      });
    } finally {
      await node.stop();
    }
  });

  // Per account, what account_usage holds and what the versions kept add up
  // to (their parts' own lengths), one `ACCOUNT|CURRENT|HISTORY` line each.
  async function sums(name) {
    const length = fixture.postgres ? 'octet_length(parts)' : 'length(CAST(parts AS BLOB))';
    const kept =
      `SELECT account, sum(c) || '|' || sum(h) FROM (SELECT account, ${length} AS c, 0 AS h ` +
      `FROM records UNION ALL SELECT account, 0, ${length} FROM record_history) v ` +
      `GROUP BY account ORDER BY account`;
    const usage =
      "SELECT account, current_bytes || '|' || history_bytes FROM account_usage " +
      'WHERE current_bytes <> 0 OR history_bytes <> 0 ORDER BY account';
    const query = async (sql) => {
      if (fixture.postgres) return (await fixture.postgres.query(`node_${name}`, sql)).trim();
      const { stdout } = await promisify(execFile)('sqlite3', [
        fixture.dir.join(name, 'vondrel-node.db'),
        sql,
      ]);
      return stdout.trim();
    };
    return { usage: await query(usage), kept: await query(kept) };
  }

  test('the totals stay equal to the versions kept: several accounts, trimming, a restore, kill -9', async () => {
    const name = 'sums';
    const accounts = ['alice', 'bob', 'carol'];
    let node = await fixture.startNode(name, { args: ['--history', '2'] });
    try {
      // Each account in turn, the three at once: one shared record (each
      // version charged to its writer, the oldest trimmed whoever wrote
      // them), a record of its own and its keychain.
      const storeAll = (round) =>
        Promise.all(
          accounts.map(async (account, i) => {
            const token = fixture.tokens[account];
            for (let n = 0; n < 6; n++) {
              for (const room of ['room-s', `room-${account}`, 'keychain']) {
                const payload = payloadOf(200 + 97 * ((n + i + round) % 5), `${account}${n}`);
                const stored = await store(node, token, room, payload);
                assert.equal(stored.status, 200, stored.text);
              }
            }
          }),
        );
      await storeAll(0);
      // An operator's restore from a process of its own: the version comes
      // back charged to whoever stored it.
      const [current, earlier] = await versions(name, 'room-s');
      const restored = await runCli([
        'history',
        'restore',
        ...(await fixture.storeArgs(name)),
        '--record',
        'room-s',
        '--version',
        String(earlier),
      ]);
      assert.equal(restored.code, 0, restored.stderr);
      assert.equal((await versions(name, 'room-s'))[0], current + 1);
      await storeAll(1);
      await node.kill();
      node = null;

      const { usage, kept } = await sums(name);
      assert.equal(usage, kept);
      assert.deepEqual(
        usage.split('\n').map((line) => line.split('|')[0]),
        accounts,
      );
      for (const account of accounts) {
        const [current, history] = kept
          .split('\n')
          .find((line) => line.startsWith(`${account}|`))
          .split('|')
          .slice(1);
        assert.deepEqual(await quotaShow(name, account), {
          current,
          history,
          total: String(Number(current) + Number(history)),
        });
      }
    } finally {
      await node?.stop();
    }
  });

  test('quota show: the quota from the config file or the option, and bad usage', async () => {
    const name = 'show';
    const node = await fixture.startNode(name);
    await store(node, fixture.tokens.alice, 'keychain', payloadOf(KB, 'k'));
    await node.stop();
    const config = fixture.dir.join('quota.conf');
    await writeFile(config, 'account-quota = 0\n');
    const cases = [
      [[], undefined],
      [['--config', config], 'none'],
      [['--config', config, '--account-quota', '2G'], String(2 * 1024 ** 3)],
    ];
    for (const [extra, quota] of cases) {
      const shown = await quotaShow(name, 'alice', ...extra);
      assert.deepEqual(shown, {
        current: String(KB),
        history: '0',
        total: String(KB),
        ...(quota ? { quota } : {}),
      });
    }
    // An account that keeps nothing keeps 0 bytes.
    assert.equal((await quotaShow(name, 'carol')).total, '0');
    const storeArgs = await fixture.storeArgs(name);
    const usage = [
      [['quota', 'show', ...storeArgs], 2], // no account
      [['quota', 'show', ...storeArgs, '--account', 'no/such'], 2],
      [['quota', 'show', ...storeArgs, '--account', 'alice', '--account-quota', 'lots'], 2],
      [['quota', 'list', ...storeArgs, '--account', 'alice'], 2],
    ];
    for (const [args, code] of usage) assert.equal((await runCli(args)).code, code, args.join(' '));
  });

  test('a database of the earlier schema is upgraded: keychains charged to their owners', async () => {
    const name = 'upgrade';
    const storeArgs = await fixture.storeArgs(name);
    const older = fixture.postgres ? POSTGRES_SCHEMA_1 : SQLITE_SCHEMA_2;
    const body = (tag) => JSON.stringify(payloadOf(KB, tag)).replaceAll("'", "''");
    const rows = `
      INSERT INTO records VALUES ('alice', 'keychain', 2, '${body('k2')}', 1);
      INSERT INTO record_history VALUES ('alice', 'keychain', 1, ${KB}, 1, '${body('k1')}');
      INSERT INTO records VALUES ('', 'room-old', 2, '${body('r2')}', 1);
      INSERT INTO record_history VALUES ('', 'room-old', 1, ${KB}, 1, '${body('r1')}');`;
    if (fixture.postgres) {
      await fixture.postgres.query(`node_${name}`, older + rows);
    } else {
      await mkdir(fixture.dir.join(name), { recursive: true, mode: 0o700 });
      await promisify(execFile)('sqlite3', [
        fixture.dir.join(name, 'vondrel-node.db'),
        older + rows,
      ]);
    }
    const node = await fixture.startNode(name, { args: QUOTA_ARGS });
    try {
      assert.deepEqual(
        await readRecord(node, fixture.tokens.alice, 'room-old'),
        payloadOf(KB, 'r2'),
      );
      assert.deepEqual(await quotaShow(name, 'alice'), {
        current: String(KB),
        history: String(KB),
        total: String(2 * KB),
      });
      // Alice's store replaces a version nobody is charged for: it is now hers.
      assert.equal(
        (await store(node, fixture.tokens.alice, 'room-old', payloadOf(KB, 'r3'))).status,
        200,
      );
      assert.equal((await quotaShow(name, 'alice')).total, String(3 * KB));
      assert.equal(
        (await store(node, fixture.tokens.alice, 'room-n', payloadOf(KB, 'n'))).status,
        200,
      );
      // Her oldest earlier version (the keychain's k1) made room.
      assert.deepEqual(await versions(name, 'room-old'), [3, 2, 1]);
      assert.equal((await quotaShow(name, 'alice')).total, String(3 * KB));
    } finally {
      await node.stop();
    }
  });
});

const SQLITE_SCHEMA_2 = `
CREATE TABLE records (namespace TEXT NOT NULL, record_id TEXT NOT NULL, version INTEGER NOT NULL,
  parts TEXT NOT NULL, stored_at INTEGER NOT NULL, PRIMARY KEY (namespace, record_id));
CREATE TABLE record_history (namespace TEXT NOT NULL, record_id TEXT NOT NULL,
  version INTEGER NOT NULL, bytes INTEGER NOT NULL, stored_at INTEGER NOT NULL,
  parts TEXT NOT NULL, PRIMARY KEY (namespace, record_id, version));
CREATE INDEX record_history_sizes ON record_history (namespace, record_id, version, bytes);
CREATE TABLE restore_log (seq INTEGER PRIMARY KEY, namespace TEXT NOT NULL,
  record_id TEXT NOT NULL, version INTEGER NOT NULL, restored_at INTEGER NOT NULL);
PRAGMA user_version = 2;
`;

const POSTGRES_SCHEMA_1 = `
CREATE TABLE vondrel_schema (version BIGINT NOT NULL);
INSERT INTO vondrel_schema VALUES (1);
CREATE TABLE records (namespace TEXT NOT NULL, record_id TEXT NOT NULL, version BIGINT NOT NULL,
  parts TEXT NOT NULL, stored_at BIGINT NOT NULL, PRIMARY KEY (namespace, record_id));
CREATE TABLE record_history (namespace TEXT NOT NULL, record_id TEXT NOT NULL,
  version BIGINT NOT NULL, bytes BIGINT NOT NULL, stored_at BIGINT NOT NULL,
  parts TEXT NOT NULL, PRIMARY KEY (namespace, record_id, version));
CREATE TABLE restore_log (seq BIGSERIAL PRIMARY KEY, namespace TEXT NOT NULL,
  record_id TEXT NOT NULL, version BIGINT NOT NULL, restored_at BIGINT NOT NULL);
`;
