// What the client tests under plain Node share: the page's modules as built,
// a record store on three real nodes whose reachability a test can switch,
// and keys without Argon2 (the key derivation is tested in the browser).
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { NodeTrio } from '../../testkit/nodes.mjs';

const WWW = process.env.VONDREL_WWW;
if (!WWW) throw new Error('set VONDREL_WWW to the staged interface files');

// Imports one of the page's modules, e.g. page('rooms.js').
export function pageModule(name) {
  return import(pathToFileURL(path.join(WWW, 'js', name)).href);
}

const { createRecordStore, LoadStatus } = await pageModule('record-store.js');
export { LoadStatus };

// A console that keeps what the client logs, so a test can look at it.
export function quietLog() {
  const entries = [];
  const keep =
    (level) =>
    (...values) =>
      entries.push({ level, text: values.map(String).join(' ') });
  return {
    entries,
    error: keep('error'),
    warn: keep('warn'),
    info: keep('info'),
    log: keep('log'),
  };
}

// Three nodes, and stores on them whose view of the nodes a test controls:
// `down` holds the node numbers (1–3) that cannot be reached.
export class Cluster {
  static async start() {
    const cluster = new Cluster();
    cluster.trio = await NodeTrio.start();
    cluster.token = await cluster.trio.token('alice');
    return cluster;
  }

  constructor() {
    this.down = new Set(); // nodes that cannot be reached at all
    this.storesDown = new Set(); // nodes whose stores fail (reads still answer)
    this.readsDown = new Set(); // nodes whose reads fail (stores still arrive)
  }

  get nodes() {
    return this.trio.urls.map((url, k) => ({ url, name: `Node ${k + 1}` }));
  }

  fetch = (url, init) => {
    const origin = new URL(url).origin;
    const k = this.trio.urls.indexOf(origin) + 1;
    const storing = init?.method === 'POST';
    if (this.down.has(k) || (storing ? this.storesDown : this.readsDown).has(k)) {
      return Promise.reject(new TypeError(`node ${k} cannot be reached`));
    }
    return fetch(url, init);
  };

  // A record store as the page makes one; `token` defaults to alice's.
  // `faults: false` gives one that sees every node, whatever is switched off.
  store({ token = this.token, log = quietLog(), syncLine = [], faults = true } = {}) {
    return createRecordStore({
      nodes: this.nodes,
      getToken: () => token,
      getFetch: () => (faults ? this.fetch : fetch),
      log,
      setSyncText: (text) => syncLine.push(text),
    });
  }

  async stop() {
    await this.trio?.stop();
  }
}

// An AES-GCM and HMAC key pair standing in for the Argon2id derivation:
// the same password and salt give the same keys.
export async function testKeys(password, salt) {
  const material = new TextEncoder().encode(`${password}\u0000${salt}`);
  const bits = new Uint8Array(await crypto.subtle.digest('SHA-512', material));
  const encKey = await crypto.subtle.importKey(
    'raw',
    bits.slice(0, 32),
    { name: 'AES-GCM' },
    true,
    ['encrypt', 'decrypt'],
  );
  const sigKey = await crypto.subtle.importKey(
    'raw',
    bits.slice(32),
    { name: 'HMAC', hash: 'SHA-256' },
    true,
    ['sign', 'verify'],
  );
  return { encKey, sigKey };
}
