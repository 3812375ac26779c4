// What the node tests start from: a temporary folder, the token issuer's key
// pair and a secret file in it, a token for each of a few accounts, and nodes
// taking those tokens, each with its data in a sub-folder of its own.
//
//   describe('…', () => {
//     const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
//     test('…', async () => {
//       const node = await fixture.startNode('n1', { args: ['--history', '2'] });
//       … fixture.tokens.alice …
//     });
//   });
//
// Every node started through the fixture that still runs when the suite
// ends is killed (by its process id) before the folder is removed.
//
// The store under test comes from VONDREL_TEST_STORE: `sqlite` (the
// default: each node's database in its data folder) or `postgresql` (a
// PostgreSQL server of the fixture's own, see postgres.mjs, with a database
// per node name; the data folder then holds only the node's lock).
// A test of one store only says so: `{ skip: onlyWith('sqlite', why) }` in
// its options, or `if (skipUnless(t, 'sqlite', why)) return;` first thing.

import { after, before } from 'node:test';

import {
  createSecret,
  createSigningKey,
  issueSlotTokens,
  issueToken,
  NodeProcess,
} from '../../../testkit/nodes.mjs';
import { PostgresServer } from '../../../testkit/postgres.mjs';
import { TempDir } from '../../../testkit/temp-dir.mjs';

export const STORE = process.env.VONDREL_TEST_STORE ?? 'sqlite';
if (STORE !== 'sqlite' && STORE !== 'postgresql')
  throw new Error(`VONDREL_TEST_STORE is sqlite or postgresql, not ${STORE}`);

/** A test's `skip` option: false under `store`, else `why` (the test is for that store only). */
export function onlyWith(store, why) {
  return STORE === store ? false : `${store} only: ${why}`;
}

/** Marks test `t` skipped (saying why) and returns true under any other store than `store`. */
export function skipUnless(t, store, why) {
  if (STORE === store) return false;
  t.skip(`${store} only: ${why}`);
  return true;
}

export class NodeFixture {
  /** A fixture that is open at once; close() it when done. */
  static async create(options) {
    const fixture = new NodeFixture();
    await fixture.open(options);
    return fixture;
  }

  /** The temporary folder (a TempDir); null until open() and after close(). */
  dir = null;
  /** The secret file's path, inside `dir` (tokens of the earlier form). */
  secret = null;
  /** The token issuer's key pair: { signingKey, tokenKey } paths, inside `dir`. */
  keys = null;
  /** account name → a token for it, valid for the default term. */
  tokens = {};
  /** The PostgreSQL server (a PostgresServer) under `postgresql`; null otherwise. */
  postgres = null;
  #nodes = [];

  /**
   * Makes the folder, the token issuer's key pair and a secret file, issues
   * a token for each of `accounts`, and under `postgresql` starts the
   * server. Tokens and nodes are of `tokenForm`: 'slot' (slot tokens for
   * slot 1, the nodes that slot's) or 'shared-secret' (the earlier form,
   * the nodes holding only the secret).
   */
  async open({ accounts = [], tokenForm = 'slot' } = {}) {
    this.dir = await TempDir.create();
    this.keys = await createSigningKey(this.dir.path);
    this.secret = await createSecret(this.dir.path);
    this.tokenForm = tokenForm;
    for (const account of accounts) {
      this.tokens[account] =
        tokenForm === 'slot'
          ? await issueSlotTokens(this.keys.signingKey, account, [], { slots: 1 })
          : await issueToken(this.secret, account);
    }
    if (STORE === 'postgresql') this.postgres = await PostgresServer.start();
  }

  /**
   * The options that name node `name`'s store, for `serve` and the
   * `history` commands: its data folder, or its PostgreSQL database.
   */
  async storeArgs(name) {
    if (!this.postgres) return ['--data', this.dir.join(name)];
    return ['--database', await this.postgres.createDatabase(databaseName(name))];
  }

  /**
   * Starts a node taking the fixture's tokens (slot 1, or the secret) and its data in the folder's
   * sub-folder `name` (the same name again is the same data);
   * `options` as NodeProcess.start's. Unless `metrics` is false, the node
   * serves /metrics on a loopback port of its own (node.metricsUrl).
   * Under `postgresql` its database is node `storeOf`'s (by default its own).
   * Rejects as NodeProcess.start does.
   */
  async startNode(name, { metrics = true, args = [], storeOf = name, ...options } = {}) {
    const metricsArgs = metrics ? ['--metrics-listen', '127.0.0.1:0'] : [];
    const storeArgs = this.postgres ? await this.storeArgs(storeOf) : [];
    const tokens =
      this.tokenForm === 'slot'
        ? { tokenKey: this.keys.tokenKey, slot: 1 }
        : { secretFile: this.secret };
    const node = await NodeProcess.start({
      dataDir: this.dir.join(name),
      ...tokens,
      args: [...metricsArgs, ...storeArgs, ...args],
      ...options,
    });
    this.#nodes.push(node);
    return node;
  }

  /** Kills the nodes started here that still run, stops the database server, removes the folder. */
  async close() {
    for (const node of this.#nodes.splice(0)) await node.kill();
    await this.postgres?.remove();
    this.postgres = null;
    await this.dir?.remove();
    this.dir = null;
  }
}

/** A node name as a database name: lower case, anything but letters and digits as `_`. */
function databaseName(name) {
  return `node_${name.toLowerCase().replace(/[^a-z0-9]/g, '_')}`;
}

/**
 * Inside describe(): a NodeFixture opened before the suite's tests and
 * closed after them. Its fields are set once the suite's first `before`
 * hook has run, so register this before hooks that use it.
 */
export function useNodeFixture(options) {
  const fixture = new NodeFixture();
  before(() => fixture.open(options));
  after(() => fixture.close());
  return fixture;
}
