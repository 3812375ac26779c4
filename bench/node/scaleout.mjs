// Scale-out on one machine: node processes sharing one PostgreSQL database
// behind a loopback TCP balancer (haproxy, round robin per connection).
// Reads and stores with one process behind the balancer, then with two;
// then fan-out with N listen streams split over two processes and each store
// made on the first, against nginx + nchan holding the same N streams. See
// bench/README.md.
import fs from 'node:fs';
import path from 'node:path';

import {
  Child,
  TempDir,
  UNLIMITED_ACCOUNT,
  createSecret,
  issueToken,
  machine,
  median,
  packageVersion,
  partsBody,
  requireProgram,
  round,
  runWrk,
  startNode,
  startPostgres,
  store,
  table,
} from './common.mjs';
import { freePort } from '../../testkit/ports.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { listenerArgs, measure, measureNchan, nodeRequests, storeFirstVersion } from './fanout.mjs';

export const scaleoutOptions = {
  'record-bytes': { type: 'string', default: '10240', help: 'size of the read and stored record' },
  connections: { type: 'string', default: '64', help: 'wrk connections for reads and stores' },
  'wrk-threads': { type: 'string', default: '2', help: 'wrk threads' },
  seconds: { type: 'string', default: '10', help: 'length of one wrk run' },
  rounds: {
    type: 'string',
    default: '3',
    help: 'measured runs of each set-up, alternating one and two processes',
  },
  streams: { type: 'string', default: '10000', help: 'open listen streams for the fan-out (N)' },
  publishes: { type: 'string', default: '5', help: 'stores (publishes) measured in the fan-out' },
  'pause-ms': { type: 'string', default: '1000', help: 'quiet time before each publish' },
  driver: { type: 'string', default: '', help: 'the listen driver (default: next to the build)' },
};

const START_TIMEOUT_MS = 15000;

/**
 * haproxy in the foreground (-db) on a free loopback port, passing TCP
 * connections round robin to `backends` (ports on 127.0.0.1).
 */
async function startBalancer(dir, name, backends, maxConnections) {
  const haproxy = requireProgram('haproxy', 'haproxy');
  const port = await freePort();
  const file = dir.join(`${name}.haproxy.cfg`);
  fs.writeFileSync(
    file,
    `global
  maxconn ${maxConnections}
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend clients
  bind 127.0.0.1:${port}
  maxconn ${maxConnections}
  default_backend nodes
backend nodes
  balance roundrobin
${backends.map((p, i) => `  server node${i + 1} 127.0.0.1:${p} maxconn ${maxConnections}`).join('\n')}
`,
  );
  const child = new Child(haproxy, ['-db', '-f', file], { nofile: 2 * maxConnections + 1024 });
  child.port = port;
  child.origin = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${child.origin}/healthz`)).status === 200, {
    timeoutMs: START_TIMEOUT_MS,
    what: 'haproxy to pass requests on',
    stopIf: () => !child.alive && 'it exited',
  }).catch(async (error) => {
    await child.stop('SIGKILL');
    throw new Error(`haproxy did not start: ${child.stderr}`, { cause: error });
  });
  return child;
}

/** `vondrel-node serve` on the shared database, with its metrics on a port of their own. */
async function startSlotNode(common, dir, index, database, secret, args = [], nofile) {
  const node = await startNode({
    binary: common.binary,
    dataDir: dir.join(`node${index}`),
    database,
    secretFile: secret,
    threads: common.threads,
    nofile,
    args: ['--metrics-listen', '127.0.0.1:0', ...UNLIMITED_ACCOUNT, ...args],
  });
  if (!node.metricsUrl) throw new Error(`vondrel-node printed no metrics address: ${node.stdout}`);
  return node;
}

async function openStreams(node) {
  const text = await (await fetch(`${node.metricsUrl}/metrics`)).text();
  return Number(/^vondrel_listen_streams_open (\d+)$/m.exec(text)?.[1] ?? NaN);
}

export async function benchScaleout(options, common) {
  const wrk = requireProgram('wrk', 'wrk');
  requireProgram('haproxy', 'haproxy');
  const driverBinary =
    options.driver ||
    path.resolve(common.here, '../../build/bench/node/vondrel_bench_listen_driver');
  const connections = Number(options.connections);
  const wrkThreads = Math.min(Number(options['wrk-threads']), connections);
  const seconds = Number(options.seconds);
  const rounds = Number(options.rounds);
  const streams = Number(options.streams);
  const publishes = Number(options.publishes);
  const pauseMs = Number(options['pause-ms']);
  const readId = 'bench-scaleout-read';
  const fanoutId = 'bench-scaleout-fanout';

  const dir = await TempDir.create('scaleout');
  const started = [];
  let postgres;
  const stopAll = async () => {
    while (started.length) await started.pop().stop();
  };
  try {
    postgres = await startPostgres();
    const database = await postgres.createDatabase('bench_scaleout');
    const secret = await createSecret(common.binary, dir);
    const token = await issueToken(common.binary, secret);
    const body = partsBody(Number(options['record-bytes']));
    const bodyFile = dir.join('body.json');
    fs.writeFileSync(bodyFile, body);

    // Reads and stores: the same two processes throughout; the balancer in
    // front of one of them, or of both.
    for (let i = 1; i <= 2; i++)
      started.push(await startSlotNode(common, dir, i, database, secret));
    const [first, second] = started;
    await store(first.origin, token, readId, body);
    const setups = [
      {
        name: 'one process',
        balancer: await startBalancer(dir, 'one', [first.port], 4096),
        runs: { reads: [], stores: [] },
      },
      {
        name: 'two processes',
        balancer: await startBalancer(dir, 'two', [first.port, second.port], 4096),
        runs: { reads: [], stores: [] },
      },
    ];
    for (const setup of setups) started.push(setup.balancer);
    const readRun = (setup, runSeconds) =>
      runWrk({
        wrk,
        url: `${setup.balancer.origin}/api/getcurrent?recordId=${readId}`,
        threads: wrkThreads,
        connections,
        seconds: runSeconds,
        headers: [`Authorization: Bearer ${token}`],
        script: path.join(common.here, 'reads.lua'),
      });
    let storeRuns = 0;
    const storeRun = (setup, runSeconds) =>
      runWrk({
        wrk,
        url: setup.balancer.origin,
        threads: wrkThreads,
        connections,
        seconds: runSeconds,
        script: path.join(common.here, 'stores.lua'),
        scriptArgs: ['distinct', `r${++storeRuns}`, token, bodyFile],
      });
    const checked = (what, setup, result, failures) => {
      if (failures > 0)
        throw new Error(`${setup.name} ${what}: ${failures} failed requests: ${result.text}`);
      return result;
    };
    for (const setup of setups) {
      await readRun(setup, 2); // warm-up, not counted
      await storeRun(setup, 2);
    }
    for (let r = 0; r < rounds; r++) {
      for (const setup of r % 2 === 0 ? setups : [...setups].reverse()) {
        const reads = await readRun(setup, seconds);
        const e = reads.errors;
        setup.runs.reads.push(
          checked('reads', setup, reads, e.status + e.connect + e.read + e.timeout),
        );
        const stores = await storeRun(setup, seconds);
        const s = stores.errors;
        setup.runs.stores.push(
          checked(
            'stores',
            setup,
            stores,
            stores.requests - stores.acked + s.connect + s.read + s.timeout,
          ),
        );
        console.log(
          `  round ${r + 1} ${setup.name.padEnd(13)} reads ${reads.perSecond.toFixed(0).padStart(7)}/s` +
            ` (p99 ${reads.latencyMs.p99.toFixed(2)} ms)  stores ${stores.ackedPerSecond.toFixed(0).padStart(6)}/s` +
            ` (p99 ${stores.latencyMs.p99.toFixed(2)} ms)`,
        );
      }
    }
    await stopAll();

    // Fan-out: two fresh processes, N streams straight to them, half each
    // (a balancer would need two descriptors per stream); the stores go to
    // the first, so the second's listeners hear of them through PostgreSQL.
    const nofile = streams + 1024;
    const fanoutNodes = [];
    for (let i = 1; i <= 2; i++) {
      const node = await startSlotNode(
        common,
        dir,
        i,
        database,
        secret,
        listenerArgs(streams),
        nofile,
      );
      started.push(node);
      fanoutNodes.push(node);
    }
    await storeFirstVersion(fanoutNodes[0].origin, token, fanoutId);
    const split = [];
    const ours = await measure({
      server: {
        port: fanoutNodes.map((n) => n.port).join(','),
        pids: () => fanoutNodes.map((n) => n.pid),
      },
      driverBinary,
      streams,
      publishes,
      pauseMs,
      dir,
      name: 'two',
      ...nodeRequests(fanoutNodes[0].port, fanoutId, token),
      whileOpen: async () => {
        for (const node of fanoutNodes) split.push(await openStreams(node));
      },
    });
    if (split.reduce((a, b) => a + b, 0) !== streams || split.some((n) => n === 0))
      throw new Error(`the streams were not split over both processes: ${split.join(' + ')}`);
    await stopAll();

    const nchan = await measureNchan({
      dir,
      driverBinary,
      streams,
      publishes,
      pauseMs,
      threads: common.threads,
      recordId: fanoutId,
      token,
    });

    const summarise = (runs, key) => round(median(runs.map((x) => x[key])), 0);
    const summary = Object.fromEntries(
      setups.map((s) => [
        s.name,
        {
          readsPerSecond: summarise(s.runs.reads, 'perSecond'),
          readP99Ms: round(median(s.runs.reads.map((x) => x.latencyMs.p99)), 2),
          storesPerSecond: summarise(s.runs.stores, 'ackedPerSecond'),
          storeP99Ms: round(median(s.runs.stores.map((x) => x.latencyMs.p99)), 2),
          runs: {
            reads: s.runs.reads.map(({ text, ...rest }) => rest),
            stores: s.runs.stores.map(({ text, ...rest }) => rest),
          },
        },
      ]),
    );
    const one = summary['one process'];
    const two = summary['two processes'];
    const ratios = {
      readsTwoToOne: round(two.readsPerSecond / one.readsPerSecond, 2),
      storesTwoToOne: round(two.storesPerSecond / one.storesPerSecond, 2),
      fanoutLastDeliveryToNchan: round(ours.latencyMs.max / nchan.latencyMs.max, 2),
      fanoutP50DeliveryToNchan: round(ours.latencyMs.p50 / nchan.latencyMs.p50, 2),
    };
    const result = {
      benchmark: 'node-scaleout',
      date: new Date().toISOString(),
      settings: {
        recordBytes: Buffer.byteLength(body),
        connections,
        wrkThreads,
        seconds,
        rounds,
        streams,
        publishes,
        serverThreadsPerProcess: common.threads,
        balancer: 'haproxy, TCP mode, round robin per connection',
        database: 'PostgreSQL, one database for every process, fsync on',
      },
      versions: {
        haproxy: packageVersion('haproxy'),
        postgresql: packageVersion('postgresql-15'),
        nginx: packageVersion('nginx'),
        nchan: packageVersion('libnginx-mod-nchan'),
      },
      machine: machine(),
      summary,
      fanout: { ours: { ...ours, streamsPerProcess: split }, nchan },
      ratios,
    };
    const text = [
      `Scale-out: vondrel-node processes on one PostgreSQL database behind haproxy (TCP, round robin), ` +
        `${common.threads} threads each; wrk -t${wrkThreads} -c${connections} -d${seconds}s, ${rounds} rounds, alternating`,
      '',
      table(
        ['behind the balancer', 'reads/s', 'read p99 ms', 'stores/s', 'store p99 ms'],
        setups.map((s) => [
          s.name,
          summary[s.name].readsPerSecond,
          summary[s.name].readP99Ms,
          summary[s.name].storesPerSecond,
          summary[s.name].storeP99Ms,
        ]),
      ),
      '',
      `two/one: reads ${ratios.readsTwoToOne}, stores ${ratios.storesTwoToOne}`,
      '',
      `Fan-out: ${streams} streams split over two processes (${split.join(' + ')}), ` +
        `${publishes} stores on the first (medians)`,
      '',
      table(
        ['server', 'first ms', 'p50 ms', 'p99 ms', 'last ms', 'publisher answered ms'],
        [
          ['two vondrel-node on PostgreSQL', ours],
          ['nginx + nchan', nchan],
        ].map(([label, r]) => [
          label,
          r.latencyMs.first,
          r.latencyMs.p50,
          r.latencyMs.p99,
          r.latencyMs.max,
          r.latencyMs.ack,
        ]),
      ),
      '',
      `ours/nchan: last delivery ${ratios.fanoutLastDeliveryToNchan}, p50 ${ratios.fanoutP50DeliveryToNchan}`,
    ].join('\n');
    return { name: 'node_scaleout', result, text };
  } finally {
    await stopAll();
    if (postgres) await postgres.remove();
    await dir.remove();
  }
}
