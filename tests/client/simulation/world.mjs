// The world a simulated room lives in, all in memory and all decided by one
// seed: seeded randomness, a virtual clock with its timer queue, the crypto
// the record store and the room take (AES-GCM and HMAC with keys and IVs
// from the seed), and three storage nodes behind a fetch that speaks the
// node API and delays, reorders, drops and hangs requests.
import { createCipheriv, createDecipheriv, createHash, createHmac } from 'node:crypto';

// Virtual time starts here, so message ids look like ids of today.
export const EPOCH_MS = 1_700_000_000_000;
const VERSION_HEADER = 'Vondrel-Record-Version';
const IF_VERSION_HEADER = 'Vondrel-If-Version';

// A seeded stream of numbers in [0, 1) (mulberry32); `stream` picks one of
// several independent streams of the same seed.
export class Random {
  constructor(seed, stream = 0) {
    this.state = (Math.imul(seed >>> 0, 0x9e3779b1) ^ Math.imul(stream + 1, 0x85ebca6b)) >>> 0;
  }

  next() {
    let t = (this.state = (this.state + 0x6d2b79f5) >>> 0);
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  int(low, high) {
    return low + Math.floor(this.next() * (high - low + 1));
  }

  chance(p) {
    return this.next() < p;
  }

  pick(list) {
    return list[Math.floor(this.next() * list.length)];
  }

  // One of `table`'s keys, each as likely as its weight.
  weighted(table) {
    const entries = Object.entries(table).filter(([, w]) => w > 0);
    let at = this.next() * entries.reduce((sum, [, w]) => sum + w, 0);
    for (const [key, weight] of entries) if ((at -= weight) < 0) return key;
    return entries[entries.length - 1][0];
  }

  bytes(n) {
    const out = Buffer.alloc(n);
    for (let i = 0; i < n; i++) out[i] = Math.floor(this.next() * 256);
    return out;
  }

  uuid() {
    const hex = this.bytes(16).toString('hex');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }
}

// The virtual clock and its timers. Timers belong to an owner (a member, or
// none for the world itself); a stopped owner's timers never fire and it
// can set no more. Time moves only between steps, when nothing but timers
// is left to run.
export class Scheduler {
  constructor(trace) {
    this.now = 0;
    this.heap = [];
    this.live = new Map(); // id → timer
    this.nextId = 1;
    this.trace = trace;
  }

  at(ms, fn, owner = null) {
    const id = this.nextId++;
    const timer = { due: this.now + Math.max(0, Number(ms) || 0), id, fn, owner };
    this.live.set(id, timer);
    owner?.timers.add(id);
    this.#push(timer);
    return id;
  }

  cancel(id) {
    const timer = this.live.get(id);
    if (!timer) return;
    this.live.delete(id);
    timer.owner?.timers.delete(id);
  }

  // `setTimeout`/`clearTimeout` for one owner.
  timersFor(owner) {
    return {
      setTimeout: (fn, ms) => (owner.alive ? this.at(ms, fn, owner) : 0),
      clearTimeout: (id) => this.cancel(id),
    };
  }

  stopOwner(owner) {
    owner.alive = false;
    for (const id of [...owner.timers]) this.cancel(id);
  }

  get idle() {
    return this.live.size === 0;
  }

  // Lets every promise chain run out (real macrotask turn: microtasks and
  // whatever the streams of Response bodies schedule), then fires the next
  // timer. Resolves to false when no timer is left.
  async step() {
    await new Promise((resolve) => setImmediate(resolve));
    for (;;) {
      const timer = this.#pop();
      if (!timer) return false;
      if (!this.live.has(timer.id)) continue;
      this.live.delete(timer.id);
      timer.owner?.timers.delete(timer.id);
      this.now = timer.due;
      timer.fn();
      return true;
    }
  }

  // Runs until `promise` settles; throws when time passes `limitMs` first
  // or nothing is left that could settle it.
  async until(promise, limitMs = 600_000) {
    let done = false;
    const watched = Promise.resolve(promise).finally(() => {
      done = true;
    });
    watched.catch(() => {});
    const end = this.now + limitMs;
    while (!done) {
      if (this.now > end) throw new Error(`still waiting after ${limitMs} ms of virtual time`);
      if (!(await this.step()) && !done) {
        await new Promise((resolve) => setImmediate(resolve));
        if (!done) throw new Error('waiting for work that nothing scheduled will finish');
      }
    }
    return watched;
  }

  // Runs timers until time reaches `time` (or none is left before it).
  async runTo(time) {
    for (;;) {
      await new Promise((resolve) => setImmediate(resolve));
      const next = this.#peek();
      if (!next || next.due > time) break;
      await this.step();
    }
    this.now = Math.max(this.now, time);
  }

  // Runs until no timer is left ('idle'), `stop()` says so ('stopped') or
  // `limitMs` of virtual time passed ('timeout').
  async quiesce(limitMs, stop = () => false) {
    const end = this.now + limitMs;
    while (this.now <= end) {
      if (!(await this.step())) return 'idle';
      if (stop()) return 'stopped';
    }
    return 'timeout';
  }

  #peek() {
    while (this.heap.length && !this.live.has(this.heap[0].id)) this.#pop();
    return this.heap[0];
  }

  #less(a, b) {
    return a.due < b.due || (a.due === b.due && a.id < b.id);
  }

  #push(timer) {
    const heap = this.heap;
    heap.push(timer);
    for (let i = heap.length - 1; i > 0;) {
      const parent = (i - 1) >> 1;
      if (!this.#less(heap[i], heap[parent])) break;
      [heap[i], heap[parent]] = [heap[parent], heap[i]];
      i = parent;
    }
  }

  #pop() {
    const heap = this.heap;
    if (!heap.length) return undefined;
    const top = heap[0];
    const last = heap.pop();
    if (heap.length) {
      heap[0] = last;
      for (let i = 0; ;) {
        const l = 2 * i + 1;
        const r = l + 1;
        let min = i;
        if (l < heap.length && this.#less(heap[l], heap[min])) min = l;
        if (r < heap.length && this.#less(heap[r], heap[min])) min = r;
        if (min === i) break;
        [heap[i], heap[min]] = [heap[min], heap[i]];
        i = min;
      }
    }
    return top;
  }
}

const base64Url = (bytes) => Buffer.from(bytes).toString('base64url');

// The record store's cipher: AES-256-GCM, the IV from the seed unless the
// store gives one. Decryption throws on a wrong key or a packet that is not
// what was encrypted.
export function simCipher(random) {
  return {
    encrypt(key, text, fixedIv) {
      const iv = fixedIv === undefined ? random.bytes(12) : Buffer.from(fixedIv);
      const cipher = createCipheriv('aes-256-gcm', key, iv);
      const body = Buffer.concat([
        cipher.update(text, 'utf8'),
        cipher.final(),
        cipher.getAuthTag(),
      ]);
      return { iv: iv.toString('base64'), payload: body.toString('base64') };
    },
    decrypt(key, packet) {
      if (typeof packet?.iv !== 'string' || typeof packet?.payload !== 'string')
        throw new TypeError('no packet');
      const iv = Buffer.from(packet.iv, 'base64');
      const data = Buffer.from(packet.payload, 'base64');
      if (iv.length !== 12 || data.length < 16) throw new TypeError('no packet');
      const decipher = createDecipheriv('aes-256-gcm', key, iv);
      decipher.setAuthTag(data.subarray(data.length - 16));
      return Buffer.concat([
        decipher.update(data.subarray(0, data.length - 16)),
        decipher.final(),
      ]).toString('utf8');
    },
  };
}

// Page identities and record ids as the page computes them, synchronously.
export const simHashing = {
  identity: (text) => base64Url(createHash('sha256').update(text).digest()),
  iv: (sigKey, pageId) =>
    createHmac('sha256', sigKey).update(`room page vector\0${pageId}`).digest().subarray(0, 12),
  recordIds: (sigKey, pageId, nodeCount) =>
    Array.from(
      { length: nodeCount },
      (_, k) =>
        'p.' +
        base64Url(createHmac('sha256', sigKey).update(`room page\0${pageId}\0${k}`).digest()),
    ),
};

// A room's two keys.
export function roomKeys(random) {
  return { encKey: random.bytes(32), sigKey: random.bytes(32) };
}

// How the network treats requests: chances of a hang (no answer until the
// caller gives up) and of a drop (an error; a store may have been taken
// first), and the latency each way.
export const FAULTS = {
  none: { hang: 0, drop: 0, slow: 0, latency: [1, 30] },
  calm: { hang: 0, drop: 0.01, slow: 0.05, latency: [2, 60] },
  rough: { hang: 0.03, drop: 0.06, slow: 0.1, latency: [2, 120] },
  harsh: { hang: 0.06, drop: 0.15, slow: 0.2, latency: [5, 300] },
};
const SLOW_MS = [300, 4000];

// Earlier versions a node keeps per record.
const HISTORY_KEPT = 10;

// Three storage nodes: per record its parts (the stored body as sent), a
// version that every store raises, and the earlier versions, newest first.
export class Nodes {
  constructor(count = 3) {
    this.records = Array.from({ length: count }, () => new Map());
    this.history = Array.from({ length: count }, () => new Map());
    this.downUntil = new Array(count).fill(-1);
    this.list = Array.from({ length: count }, (_, k) => ({
      url: `https://node${k + 1}.sim`,
      name: `Node ${k + 1}`,
    }));
  }

  indexOf(origin) {
    return this.list.findIndex((node) => node.url === origin);
  }

  // The current version, or with `before` the newest kept one older than that.
  get(k, recordId, before) {
    const current = this.records[k].get(recordId);
    const record =
      before === undefined
        ? current
        : [current, ...(this.history[k].get(recordId) ?? [])].find((r) => r?.version < before);
    return record
      ? { status: 200, body: record.body, version: record.version }
      : { status: 200, body: '{}', version: 0 };
  }

  store(k, recordId, body, ifVersion) {
    const record = this.records[k].get(recordId);
    const version = record?.version ?? 0;
    if (ifVersion !== undefined && ifVersion !== version) {
      return {
        status: 409,
        body: JSON.stringify({ error: 'the record has changed', version }),
        version,
      };
    }
    let parts;
    try {
      parts = JSON.parse(body).parts;
    } catch {
      parts = undefined;
    }
    if (!Array.isArray(parts)) return { status: 400, body: '{"error":"no parts"}', version };
    if (record) {
      const kept = [record, ...(this.history[k].get(recordId) ?? [])].slice(0, HISTORY_KEPT);
      this.history[k].set(recordId, kept);
    }
    this.records[k].set(recordId, { body: JSON.stringify({ parts }), version: version + 1 });
    return {
      status: 200,
      body: JSON.stringify({ ok: true, version: version + 1 }),
      version: version + 1,
    };
  }
}

const never = () => new Promise(() => {});

// The network between the members and the nodes. Each member has a fetch of
// its own; a request arrives after a latency, is taken by its node, and its
// answer travels back after another, unless the request is dropped, hangs,
// or its member stops first (then it is lost or still lands, by the seed).
export class Network {
  constructor({ scheduler, nodes, random, trace }) {
    this.scheduler = scheduler;
    this.nodes = nodes;
    this.random = random;
    this.trace = trace;
    this.faults = FAULTS.none;
    this.onStored = () => {}; // (k, recordId, client, request) after a node took a store
    this.serial = 0;
  }

  nodeDown(k, ms) {
    this.downUntil(k, this.scheduler.now + ms);
    this.trace(`node ${k + 1} down for ${ms} ms`);
  }

  downUntil(k, time) {
    this.nodes.downUntil[k] = Math.max(this.nodes.downUntil[k], time);
  }

  allUp() {
    this.nodes.downUntil.fill(-1);
  }

  #isDown(k) {
    return this.scheduler.now < this.nodes.downUntil[k];
  }

  #latency() {
    const [low, high] = this.faults.latency;
    return this.random.chance(this.faults.slow)
      ? this.random.int(SLOW_MS[0], SLOW_MS[1])
      : this.random.int(low, high);
  }

  // A fetch for `client` ({name, owner: {alive, timers}, inflight: Set}).
  fetchFor(client) {
    return (url, init = {}) => this.#request(client, url, init);
  }

  // A fetch that reaches every node at once, without faults; `missing` is
  // a node that cannot be reached.
  directFetch(missing = -1) {
    return async (url, init = {}) => {
      const { k, path, recordId, before } = this.#parse(url);
      if (k === missing) throw new TypeError('fetch failed');
      return this.#respond(this.#serve(k, path, recordId, init, before));
    };
  }

  // `https://nodeK.sim/api/call?recordId=ID[&before=N]` as the record store
  // makes it.
  #parse(url) {
    const pathAt = url.indexOf('/', url.indexOf('//') + 2);
    const queryAt = url.indexOf('?recordId=', pathAt);
    const beforeAt = url.indexOf('&before=', queryAt);
    const idEnd = beforeAt === -1 ? url.length : beforeAt;
    return {
      k: this.nodes.indexOf(url.slice(0, pathAt)),
      path: url.slice(pathAt, queryAt),
      recordId: decodeURIComponent(url.slice(queryAt + '?recordId='.length, idEnd)),
      before: beforeAt === -1 ? undefined : Number(url.slice(beforeAt + '&before='.length)),
    };
  }

  #serve(k, path, recordId, init, before) {
    if (path === '/api/getcurrent' && (init.method ?? 'GET') === 'GET')
      return this.nodes.get(k, recordId, before);
    if (path === '/api/hereyouare' && init.method === 'POST') {
      const header = init.headers?.[IF_VERSION_HEADER];
      const ifVersion = header === undefined ? undefined : Number(header);
      return this.nodes.store(k, recordId, init.body, ifVersion);
    }
    return { status: 404, body: '{"error":"no such call"}', version: 0 };
  }

  #respond(answer) {
    return new Response(answer.body, {
      status: answer.status,
      headers: { 'Content-Type': 'application/json', [VERSION_HEADER]: String(answer.version) },
    });
  }

  #request(client, url, init) {
    if (!client.owner.alive) return never();
    const { k, path, recordId, before } = this.#parse(url);
    const storing = init.method === 'POST';
    const request = {
      n: ++this.serial,
      client,
      k,
      recordId,
      storing,
      fate: 'sent', // 'sent', or once its member stopped: 'lost' or 'lands'
    };
    client.beforeRequest?.(request, init);
    if (!client.owner.alive) return never();
    const condition = init.headers?.[IF_VERSION_HEADER];
    const label =
      `#${request.n} ${client.name}→${k + 1} ${storing ? 'store' : 'read'} ${short(recordId)}` +
      (condition === undefined ? '' : ` if v${condition}`) +
      (before === undefined ? '' : ` before v${before}`);
    const { scheduler, random, faults } = this;
    const timers = scheduler.timersFor(client.owner);
    return new Promise((resolve, reject) => {
      let settled = false;
      const settle = (how, value) => {
        if (settled) return;
        settled = true;
        client.inflight.delete(request);
        init.signal?.removeEventListener('abort', onAbort);
        how(value);
      };
      const onAbort = () => settle(reject, init.signal.reason);
      if (init.signal?.aborted) return onAbort();
      init.signal?.addEventListener('abort', onAbort);
      client.inflight.add(request);

      const roll = random.next();
      const hang = roll < faults.hang;
      const drop = !hang && roll < faults.hang + faults.drop;
      const dropAfter = drop && storing && random.chance(0.5);
      const there = this.#latency();
      const back = this.#latency();
      const fail = (why) => {
        this.trace(`${label} ${why}`);
        timers.setTimeout(() => settle(reject, new TypeError('fetch failed')), back);
      };
      scheduler.at(there, () => {
        if (request.fate === 'lost') return this.trace(`${label} lost with its member`);
        if (this.#isDown(k)) return request.fate === 'sent' && fail('node down');
        if (drop && !dropAfter) return fail('dropped');
        if (hang && (!storing || random.chance(0.5))) return this.trace(`${label} hangs`);
        const answer = this.#serve(k, path, recordId, init, before);
        if (storing && answer.status === 200) this.onStored(k, recordId, client, request);
        if (request.fate === 'lands') {
          this.trace(
            `${label} landed after its member stopped: ${answer.status} v${answer.version}`,
          );
          return;
        }
        if (dropAfter) return fail(`taken (${answer.status} v${answer.version}), answer dropped`);
        if (hang)
          return this.trace(`${label} taken (${answer.status} v${answer.version}), answer hangs`);
        this.trace(`${label} ${answer.status} v${answer.version}`);
        timers.setTimeout(() => settle(resolve, this.#respond(answer)), back);
      });
    });
  }

  // A member stops: what it still has on the way is lost or still lands.
  stopClient(client) {
    this.scheduler.stopOwner(client.owner);
    for (const request of client.inflight)
      request.fate = this.random.chance(0.5) ? 'lost' : 'lands';
    client.inflight.clear();
  }
}

export function short(recordId) {
  return recordId?.startsWith('p.') ? recordId.slice(0, 8) : 'head';
}
