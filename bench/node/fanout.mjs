// Fan-out: N open listen streams on one record, then one store; the time
// until every listener has its `data: UPDATE`, and the server's memory per
// open stream. The same against nginx with the nchan module (N EventSource
// subscribers on one channel, one publish), with the same driver, the same N
// and the same number of threads/workers. See bench/README.md.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import {
  Child,
  TempDir,
  createSecret,
  descriptorLimit,
  issueToken,
  machine,
  median,
  memory,
  nginxBinary,
  packageVersion,
  round,
  sleep,
  startNginx,
  startNode,
  stopNginx,
  store,
  table,
} from './common.mjs';

export const fanoutOptions = {
  streams: { type: 'string', default: '10000', help: 'open listen streams (N)' },
  publishes: {
    type: 'string',
    default: '5',
    help: 'stores (publishes) measured, one after another',
  },
  'pause-ms': { type: 'string', default: '1000', help: 'quiet time before each publish' },
  driver: { type: 'string', default: '', help: 'the listen driver (default: next to the build)' },
};

const NCHAN_MODULE = '/usr/lib/nginx/modules/ngx_nchan_module.so';
const MARKER = 'data: UPDATE';

/** The driver process, speaking its line protocol. */
class Driver {
  constructor(binary, args, nofile) {
    this.process = new Child(binary, args, { nofile, stdin: 'pipe' });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.process.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  /** The next JSON line, or an error after `timeoutMs` or when the driver exits. */
  next(timeoutMs) {
    if (this.lines.length) return Promise.resolve(JSON.parse(this.lines.shift()));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`listen driver: no answer within ${timeoutMs} ms`)),
        timeoutMs,
      );
      this.process.exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`listen driver exited: ${this.process.stderr}`));
      });
      this.waiters.push((line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
    });
  }

  send(command) {
    this.process.child.stdin.write(`${command}\n`);
  }

  async quit() {
    if (this.process.alive) this.send('quit');
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(resolve, 15000);
    });
    await Promise.race([this.process.exited, timeout]);
    clearTimeout(timer);
    await this.process.stop('SIGKILL');
  }
}

function request(lines, body = '') {
  return `${lines.join('\r\n')}\r\n\r\n${body}`;
}

/**
 * Opens `streams` subscriptions, reads the server's memory, calls
 * `whileOpen` (if given), publishes `publishes` times; returns the figures. `before` is the server's memory
 * with no stream open, after a warm-up.
 */
export async function measure({
  server,
  driverBinary,
  streams,
  publishes,
  pauseMs,
  subscribe,
  publish,
  dir,
  name,
  whileOpen,
}) {
  const subscribeFile = dir.join(`${name}-subscribe.http`);
  const publishFile = dir.join(`${name}-publish.http`);
  fs.writeFileSync(subscribeFile, subscribe);
  fs.writeFileSync(publishFile, publish);
  const driverArgs = (count) => [
    '--port',
    String(server.port),
    '--count',
    String(count),
    '--subscribe',
    subscribeFile,
    '--publish',
    publishFile,
    '--marker',
    MARKER,
  ];

  // Warm-up: a few streams, one publish, then none; the server settles.
  const warm = new Driver(driverBinary, driverArgs(Math.min(100, streams)), 4096);
  try {
    const ready = await warm.next(60000);
    if (ready.open !== ready.wanted)
      throw new Error(`${name}: warm-up opened ${ready.open} of ${ready.wanted}`);
    warm.send('publish');
    const answer = await warm.next(60000);
    if (answer.received !== answer.streams)
      throw new Error(`${name}: warm-up publish not delivered`);
  } finally {
    await warm.quit();
  }
  await sleep(1000);
  const before = memory(server.pids());

  const driver = new Driver(driverBinary, driverArgs(streams), streams + 1024);
  try {
    const ready = await driver.next(180000);
    if (ready.open !== streams) {
      throw new Error(
        `${name}: opened ${ready.open} of ${streams} streams: ${driver.process.stderr.slice(-2000)}`,
      );
    }
    await sleep(pauseMs);
    const open = memory(server.pids());
    if (whileOpen) await whileOpen();
    const rounds = [];
    for (let i = 0; i < publishes; i++) {
      if (i > 0) await sleep(pauseMs);
      driver.send('publish');
      const answer = await driver.next(120000);
      if (answer.error) throw new Error(`${name}: ${answer.error}`);
      if (answer.received !== streams) {
        throw new Error(
          `${name}: publish ${i + 1} reached ${answer.received} of ${streams} streams`,
        );
      }
      rounds.push(answer);
      console.log(
        `  ${name.padEnd(6)} publish ${i + 1}: first ${answer.firstMs.toFixed(1)} ms, p50 ` +
          `${answer.p50Ms.toFixed(1)} ms, p99 ${answer.p99Ms.toFixed(1)} ms, last ${answer.maxMs.toFixed(1)} ms ` +
          `(answer to the publisher after ${answer.ackMs.toFixed(1)} ms)`,
      );
    }
    await sleep(pauseMs);
    const after = memory(server.pids());
    const perStream = (m) => ({
      rssBytes: round(((m.rssKiB - before.rssKiB) * 1024) / streams, 0),
      pssBytes: round(((m.pssKiB - before.pssKiB) * 1024) / streams, 0),
    });
    return {
      openMs: ready.openMs,
      memoryKiB: { before, open, afterPublishes: after },
      perStream: { open: perStream(open), afterPublishes: perStream(after) },
      rounds,
      latencyMs: Object.fromEntries(
        ['firstMs', 'p50Ms', 'p90Ms', 'p99Ms', 'maxMs', 'ackMs'].map((key) => [
          key.replace('Ms', ''),
          round(median(rounds.map((r) => r[key])), 2),
        ]),
      ),
    };
  } finally {
    await driver.quit();
  }
}

const STORE_BODY = JSON.stringify({
  parts: [
    { i: 0, d: 'dXBkYXRlLTA=' },
    { i: 1, d: 'dXBkYXRlLTE=' },
  ],
});

/** The listen and store requests, byte for byte, for a node (or balancer) on `port`. */
export function nodeRequests(port, recordId, token) {
  const host = `Host: 127.0.0.1:${port}`;
  return {
    subscribe: request([
      `GET /api/listen?recordId=${recordId} HTTP/1.1`,
      host,
      'Accept: text/event-stream',
      `Authorization: Bearer ${token}`,
    ]),
    publish: request(
      [
        `POST /api/hereyouare?recordId=${recordId} HTTP/1.1`,
        host,
        `Authorization: Bearer ${token}`,
        'Content-Type: application/json',
        `Content-Length: ${Buffer.byteLength(STORE_BODY)}`,
        'Connection: close',
      ],
      STORE_BODY,
    ),
  };
}

/**
 * A node's settings for `streams` listeners: keep-alive comments every 300 s,
 * so none falls into the run (nchan sends no pings by default); the account
 * (its streams and the records they follow), and the one client address, may
 * hold all of them.
 */
export const listenerArgs = (streams) => [
  '--max-listeners-per-account',
  String(streams + 200),
  '--max-listened-records-per-account',
  String(streams + 200),
  '--keep-alive',
  '300',
  '--max-connections-per-address',
  String(streams + 200),
];

/** A first version of the record, so that listeners attach to a record that exists. */
export const storeFirstVersion = (origin, token, recordId) =>
  store(origin, token, recordId, STORE_BODY);

/**
 * The reference: nginx + nchan with `threads` workers, EventSource
 * subscribers on one channel and one publisher location; the message is the
 * same word, so subscribers get `data: UPDATE`. Measured like ours.
 */
export async function measureNchan({
  dir,
  driverBinary,
  streams,
  publishes,
  pauseMs,
  threads,
  recordId,
  token,
}) {
  if (!nginxBinary()) throw new Error('nginx is missing (Debian package nginx)');
  if (!fs.existsSync(NCHAN_MODULE))
    throw new Error('the nchan module is missing (Debian package libnginx-mod-nchan)');
  const nofile = streams + 1024;
  const nginx = await startNginx({
    prefix: dir.join('nginx'),
    workers: threads,
    connections: nofile,
    nofile,
    head: `load_module ${NCHAN_MODULE};`,
    http: `    location = /sub {
      nchan_subscriber eventsource;
      nchan_channel_id $arg_id;
    }
    location = /pub {
      nchan_publisher;
      nchan_channel_id $arg_id;
    }`,
  });
  try {
    for (const pid of nginx.pids()) {
      if (descriptorLimit(pid) < nofile) {
        throw new Error(
          `nginx may open only ${descriptorLimit(pid)} descriptors; ${nofile} needed (ulimit -n)`,
        );
      }
    }
    const host = `Host: 127.0.0.1:${nginx.port}`;
    return await measure({
      server: nginx,
      driverBinary,
      streams,
      publishes,
      pauseMs,
      dir,
      name: 'nchan',
      subscribe: request([`GET /sub?id=${recordId} HTTP/1.1`, host, 'Accept: text/event-stream']),
      publish: request(
        [`POST /pub?id=${recordId} HTTP/1.1`, host, 'Content-Length: 6', 'Connection: close'],
        'UPDATE',
      ),
    });
  } finally {
    await stopNginx(nginx);
  }
}

export async function benchFanout(options, common) {
  if (!nginxBinary()) throw new Error('nginx is missing (Debian package nginx)');
  if (!fs.existsSync(NCHAN_MODULE))
    throw new Error('the nchan module is missing (Debian package libnginx-mod-nchan)');
  const driverBinary =
    options.driver ||
    path.resolve(common.here, '../../build/bench/node/vondrel_bench_listen_driver');
  const streams = Number(options.streams);
  const publishes = Number(options.publishes);
  const pauseMs = Number(options['pause-ms']);
  const nofile = streams + 1024;
  const recordId = 'bench-fanout';

  const dir = await TempDir.create('fanout');
  let node;
  try {
    const secret = await createSecret(common.binary, dir);
    const token = await issueToken(common.binary, secret);
    const results = {};

    // Ours.
    node = await startNode({
      binary: common.binary,
      dataDir: dir.join('data'),
      secretFile: secret,
      threads: common.threads,
      nofile,
      args: listenerArgs(streams),
    });
    if (descriptorLimit(node.pid) < nofile) {
      throw new Error(
        `vondrel-node may open only ${descriptorLimit(node.pid)} descriptors; ${nofile} needed (ulimit -n)`,
      );
    }
    await storeFirstVersion(node.origin, token, recordId);
    results.ours = await measure({
      server: node,
      driverBinary,
      streams,
      publishes,
      pauseMs,
      dir,
      name: 'ours',
      ...nodeRequests(node.port, recordId, token),
    });
    await node.stop();
    node = null;

    results.nchan = await measureNchan({
      dir,
      driverBinary,
      streams,
      publishes,
      pauseMs,
      threads: common.threads,
      recordId,
      token,
    });
    const ours = results.ours;
    const nchan = results.nchan;
    const ratio = (a, b) => round(a / b, 2);
    const ratios = {
      lastDelivery: ratio(ours.latencyMs.max, nchan.latencyMs.max),
      p50Delivery: ratio(ours.latencyMs.p50, nchan.latencyMs.p50),
      p99Delivery: ratio(ours.latencyMs.p99, nchan.latencyMs.p99),
      pssPerStream: ratio(
        ours.perStream.afterPublishes.pssBytes,
        nchan.perStream.afterPublishes.pssBytes,
      ),
    };
    ratios.aim = 'last delivery < 1 with PSS per stream ≤ 1';
    ratios.met = ratios.lastDelivery < 1 && ratios.pssPerStream <= 1;
    const result = {
      benchmark: 'node-fanout',
      date: new Date().toISOString(),
      settings: {
        streams,
        publishes,
        pauseMs,
        serverThreads: common.threads,
        marker: MARKER,
        storeBytes: Buffer.byteLength(STORE_BODY),
      },
      versions: { nginx: packageVersion('nginx'), nchan: packageVersion('libnginx-mod-nchan') },
      machine: machine(),
      ours,
      nchan,
      ratios,
    };
    const row = (label, r) => [
      label,
      r.latencyMs.first,
      r.latencyMs.p50,
      r.latencyMs.p99,
      r.latencyMs.max,
      r.latencyMs.ack,
      round(r.perStream.open.pssBytes / 1024, 2),
      round(r.perStream.afterPublishes.pssBytes / 1024, 2),
      round(r.perStream.afterPublishes.rssBytes / 1024, 2),
      round(r.openMs / 1000, 2),
    ];
    const text = [
      `Fan-out: ${streams} open streams on one record/channel, ${publishes} publishes (medians over them); ` +
        `${common.threads} server threads/workers`,
      '',
      table(
        [
          'server',
          'first ms',
          'p50 ms',
          'p99 ms',
          'last ms',
          'publisher answered ms',
          'KiB/stream open (PSS)',
          'KiB/stream after (PSS)',
          '(RSS)',
          'open all s',
        ],
        [row('vondrel-node', ours), row('nginx + nchan', nchan)],
      ),
      '',
      `ours/nchan: last delivery ${ratios.lastDelivery}, p50 ${ratios.p50Delivery}, p99 ${ratios.p99Delivery}; ` +
        `memory per stream (PSS, after the publishes) ${ratios.pssPerStream} ` +
        `(aim: last delivery below 1 at memory 1 or less)`,
    ].join('\n');
    return { name: 'node_fanout', result, text };
  } finally {
    if (node) await node.stop();
    await dir.remove();
  }
}
