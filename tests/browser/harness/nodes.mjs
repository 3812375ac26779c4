// Three real storage nodes for the client's tests, on ephemeral loopback
// ports, with one secret; tokens for any account.
import { TempDir, createSecret, issueToken, NodeProcess } from '../../node/harness/node.mjs';

export class NodeTrio {
  // `allowOrigins`: page origins the nodes admit (the page's own fetch).
  static async start({ allowOrigins = [] } = {}) {
    const trio = new NodeTrio();
    trio.dir = await TempDir.create();
    trio.secret = await createSecret(trio.dir.path);
    trio.allowOrigins = allowOrigins;
    for (let k = 1; k <= 3; k++) trio.nodes.push(await trio.#startNode(k));
    return trio;
  }

  constructor() {
    this.nodes = [];
  }

  #startNode(k, listen = '127.0.0.1:0') {
    return NodeProcess.start({
      dataDir: this.dir.join(`n${k}`),
      secretFile: this.secret,
      allowOrigins: this.allowOrigins,
      listen,
      args: ['--metrics-listen', '127.0.0.1:0'],
    });
  }

  get urls() {
    return this.nodes.map((node) => node.url);
  }

  /** Where each node serves /metrics (a loopback port of its own), in the order of `urls`. */
  get metricsUrls() {
    return this.nodes.map((node) => node.metricsUrl);
  }

  token(account) {
    return issueToken(this.secret, account);
  }

  // Stops node k (1-based) and starts it again on the same port and data.
  async restart(k, { down = async () => {} } = {}) {
    const old = this.nodes[k - 1];
    await old.stop();
    await down();
    this.nodes[k - 1] = await this.#startNode(k, `127.0.0.1:${old.port}`);
  }

  // What node k (1-based) holds for a record: its parsed answer.
  async held(k, recordId, token) {
    const response = await fetch(
      `${this.nodes[k - 1].url}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
      { headers: { Authorization: `Bearer ${token}` } },
    );
    if (response.status !== 200) throw new Error(`node ${k} answered ${response.status}`);
    return response.json();
  }

  async stop() {
    for (const node of this.nodes) await node.stop();
    await this.dir?.remove();
  }
}
