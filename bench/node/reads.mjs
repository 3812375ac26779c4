// Reads: GET /api/getcurrent of a ~10 KB record, against nginx serving a
// static file with the same bytes, with the same wrk settings, alternating
// rounds. See bench/README.md.
import fs from 'node:fs';
import path from 'node:path';

import {
  TempDir,
  createSecret,
  databaseFor,
  getCurrent,
  issueToken,
  machine,
  median,
  nginxBinary,
  packageVersion,
  parseDatabases,
  partsBody,
  requireProgram,
  round,
  runWrk,
  startNginx,
  startNode,
  startPostgres,
  stopNginx,
  store,
  table,
} from './common.mjs';

export const readsOptions = {
  'record-bytes': { type: 'string', default: '10240', help: 'size of the stored record' },
  connections: { type: 'string', default: '64', help: 'wrk connections (keep-alive)' },
  'wrk-threads': { type: 'string', default: '2', help: 'wrk threads' },
  seconds: { type: 'string', default: '10', help: 'length of one wrk run' },
  rounds: { type: 'string', default: '3', help: 'measured runs of each server, alternating' },
  databases: {
    type: 'string',
    default: 'sqlite,postgresql',
    help: 'the node on each of these stores (sqlite, postgresql)',
  },
};

export async function benchReads(options, common) {
  const wrk = requireProgram('wrk', 'wrk');
  if (!nginxBinary()) throw new Error('nginx is missing (Debian package nginx)');
  const connections = Number(options.connections);
  const wrkThreads = Math.min(Number(options['wrk-threads']), connections);
  const seconds = Number(options.seconds);
  const rounds = Number(options.rounds);
  const recordId = 'bench-room';

  const databases = parseDatabases(options.databases);

  const dir = await TempDir.create('reads');
  const nodes = [];
  let nginx;
  let postgres;
  try {
    const secret = await createSecret(common.binary, dir);
    const token = await issueToken(common.binary, secret);
    const body = partsBody(Number(options['record-bytes']));
    if (databases.includes('postgresql')) postgres = await startPostgres();
    for (const database of databases) {
      const node = await startNode({
        binary: common.binary,
        dataDir: dir.join(`data-${database}`),
        database: await databaseFor(database, postgres, 'bench_reads'),
        secretFile: secret,
        threads: common.threads,
      });
      nodes.push({ database, node });
      await store(node.origin, token, recordId, body);
    }

    // nginx serves the same bytes at the same path, so both see the same URL.
    const prefix = dir.join('nginx');
    fs.mkdirSync(path.join(prefix, 'www'), { recursive: true });
    fs.writeFileSync(path.join(prefix, 'www', 'record.json'), body);
    nginx = await startNginx({
      prefix,
      workers: common.threads,
      connections: Math.max(1024, connections * 2),
      http: `    root ${prefix}/www;
    default_type application/json;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=16;
    keepalive_requests 1000000;
    location = /api/getcurrent {
      add_header Cache-Control no-store;
      try_files /record.json =404;
    }`,
    });

    const servers = [
      ...nodes.map(({ database, node }) => ({ name: database, origin: node.origin })),
      { name: 'nginx', origin: nginx.origin },
    ];
    for (const server of servers) {
      const answer = await getCurrent(server.origin, token, recordId);
      if (answer.status !== 200 || answer.body !== body)
        throw new Error(`${server.name} does not answer the record`);
      server.url = `${server.origin}/api/getcurrent?recordId=${recordId}`;
      server.runs = [];
    }
    const wrkRun = (server, runSeconds) =>
      runWrk({
        wrk,
        url: server.url,
        threads: wrkThreads,
        connections,
        seconds: runSeconds,
        headers: [`Authorization: Bearer ${token}`],
        script: path.join(common.here, 'reads.lua'),
      });
    for (const server of servers) await wrkRun(server, 2); // warm-up, not counted
    for (let r = 0; r < rounds; r++) {
      const order = r % 2 === 0 ? servers : [...servers].reverse();
      for (const server of order) {
        const result = await wrkRun(server, seconds);
        const bad =
          result.errors.status + result.errors.connect + result.errors.read + result.errors.timeout;
        if (bad > 0) throw new Error(`${server.name}: wrk counted ${bad} errors: ${result.text}`);
        server.runs.push(result);
        console.log(
          `  round ${r + 1} ${server.name.padEnd(10)} ${result.perSecond.toFixed(0).padStart(8)} req/s` +
            `  p50 ${result.latencyMs.p50.toFixed(2)} ms  p99 ${result.latencyMs.p99.toFixed(2)} ms`,
        );
      }
    }

    const summary = {};
    for (const server of servers) {
      summary[server.name] = {
        requestsPerSecond: round(median(server.runs.map((x) => x.perSecond)), 0),
        latencyP50Ms: round(median(server.runs.map((x) => x.latencyMs.p50)), 3),
        latencyP99Ms: round(median(server.runs.map((x) => x.latencyMs.p99)), 3),
        bytesPerResponse: round(median(server.runs.map((x) => x.bytes / x.requests)), 0),
        runs: server.runs.map(({ text, ...rest }) => rest),
      };
    }
    const ratioOf = (name) =>
      round(summary[name].requestsPerSecond / summary.nginx.requestsPerSecond, 3);
    const ratios = Object.fromEntries(databases.map((name) => [name, ratioOf(name)]));
    const aim = 0.8;
    const result = {
      benchmark: 'node-reads',
      date: new Date().toISOString(),
      settings: {
        recordBytes: Buffer.byteLength(body),
        connections,
        wrkThreads,
        seconds,
        rounds,
        databases,
        serverThreads: common.threads,
        keepAlive: true,
      },
      versions: { nginx: packageVersion('nginx'), wrk: packageVersion('wrk') },
      machine: machine(),
      summary,
      // The aim is the embedded default's; PostgreSQL's figure is reported beside it.
      ratios: {
        requestsPerSecondToNginx: ratios,
        aim: `≥ ${aim} on SQLite`,
        met: ratios.sqlite === undefined ? null : ratios.sqlite >= aim,
      },
    };
    const fmt = (v, d = 2) => (v === null ? null : v.toFixed(d));
    const text = [
      `Reads: GET /api/getcurrent of a ${Buffer.byteLength(body)}-byte record; wrk -t${wrkThreads} -c${connections} ` +
        `-d${seconds}s keep-alive, ${rounds} rounds each, alternating; ${common.threads} server threads/workers`,
      '',
      table(
        ['server', 'req/s (median)', 'p50 ms', 'p99 ms', 'bytes/response', 'req/s per round'],
        servers.map((s) => [
          s.name === 'nginx' ? 'nginx (static file)' : `vondrel-node on ${s.name}`,
          summary[s.name].requestsPerSecond,
          fmt(summary[s.name].latencyP50Ms),
          fmt(summary[s.name].latencyP99Ms),
          summary[s.name].bytesPerResponse,
          s.runs.map((x) => x.perSecond.toFixed(0)).join(' '),
        ]),
      ),
      '',
      ...databases.map(
        (name) =>
          `${name}/nginx requests per second: ${ratios[name]}` +
          (name === 'sqlite' ? ` (aim: at least ${aim})` : ''),
      ),
    ].join('\n');
    return { name: 'node_reads', result, text };
  } finally {
    if (nginx) await stopNginx(nginx);
    for (const { node } of nodes) await node.stop();
    if (postgres) await postgres.remove();
    await dir.remove();
  }
}
