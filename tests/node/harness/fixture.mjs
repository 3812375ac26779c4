// What the node tests start from: a temporary folder, a secret file in it,
// a token for each of a few accounts, and nodes serving with that secret,
// each with its data in a sub-folder of its own.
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

import { after, before } from 'node:test';

import { NodeProcess, TempDir, createSecret, issueToken } from './node.mjs';

export class NodeFixture {
  /** A fixture that is open at once; close() it when done. */
  static async create(options) {
    const fixture = new NodeFixture();
    await fixture.open(options);
    return fixture;
  }

  /** The temporary folder (a TempDir); null until open() and after close(). */
  dir = null;
  /** The secret file's path, inside `dir`. */
  secret = null;
  /** account name → a token for it, valid for the default term. */
  tokens = {};
  #nodes = [];

  /** Makes the folder and the secret file, and issues a token for each of `accounts`. */
  async open({ accounts = [] } = {}) {
    this.dir = await TempDir.create();
    this.secret = await createSecret(this.dir.path);
    for (const account of accounts) this.tokens[account] = await issueToken(this.secret, account);
  }

  /**
   * Starts a node with the fixture's secret and its data in the folder's
   * sub-folder `name` (the same name again is the same data);
   * `options` as NodeProcess.start's. Unless `metrics` is false, the node
   * serves /metrics on a loopback port of its own (node.metricsUrl).
   * Rejects as NodeProcess.start does.
   */
  async startNode(name, { metrics = true, args = [], ...options } = {}) {
    const metricsArgs = metrics ? ['--metrics-listen', '127.0.0.1:0'] : [];
    const node = await NodeProcess.start({
      dataDir: this.dir.join(name),
      secretFile: this.secret,
      args: [...metricsArgs, ...args],
      ...options,
    });
    this.#nodes.push(node);
    return node;
  }

  /** Kills the nodes started here that still run, then removes the folder. */
  async close() {
    for (const node of this.#nodes.splice(0)) await node.kill();
    await this.dir?.remove();
    this.dir = null;
  }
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
