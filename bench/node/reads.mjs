// Reads: GET /api/getcurrent of a ~10 KB record, against nginx serving a
// static file with the same bytes, with the same wrk settings, alternating
// rounds. See bench/README.md.
import fs from 'node:fs';
import path from 'node:path';

import {
  TempDir,
  createSecret,
  getCurrent,
  issueToken,
  machine,
  median,
  nginxBinary,
  packageVersion,
  partsBody,
  requireProgram,
  round,
  runWrk,
  startNginx,
  startNode,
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
};

export async function benchReads(options, common) {
  const wrk = requireProgram('wrk', 'wrk');
  if (!nginxBinary()) throw new Error('nginx is missing (Debian package nginx)');
  const connections = Number(options.connections);
  const wrkThreads = Math.min(Number(options['wrk-threads']), connections);
  const seconds = Number(options.seconds);
  const rounds = Number(options.rounds);
  const recordId = 'bench-room';

  const dir = await TempDir.create('reads');
  let node;
  let nginx;
  try {
    const secret = await createSecret(common.binary, dir);
    const token = await issueToken(common.binary, secret);
    node = await startNode({
      binary: common.binary,
      dataDir: dir.join('data'),
      secretFile: secret,
      threads: common.threads,
    });
    const body = partsBody(Number(options['record-bytes']));
    await store(node.origin, token, recordId, body);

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
      { name: 'ours', origin: node.origin },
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
          `  round ${r + 1} ${server.name.padEnd(5)} ${result.perSecond.toFixed(0).padStart(8)} req/s` +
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
    const ratio = round(summary.ours.requestsPerSecond / summary.nginx.requestsPerSecond, 3);
    const result = {
      benchmark: 'node-reads',
      date: new Date().toISOString(),
      settings: {
        recordBytes: Buffer.byteLength(body),
        connections,
        wrkThreads,
        seconds,
        rounds,
        serverThreads: common.threads,
        keepAlive: true,
      },
      versions: { nginx: packageVersion('nginx'), wrk: packageVersion('wrk') },
      machine: machine(),
      summary,
      ratios: { requestsPerSecond: ratio, aim: '≥ 0.8', met: ratio >= 0.8 },
    };
    const fmt = (v, d = 2) => (v === null ? null : v.toFixed(d));
    const text = [
      `Reads: GET /api/getcurrent of a ${Buffer.byteLength(body)}-byte record; wrk -t${wrkThreads} -c${connections} ` +
        `-d${seconds}s keep-alive, ${rounds} rounds each, alternating; ${common.threads} server threads/workers`,
      '',
      table(
        ['server', 'req/s (median)', 'p50 ms', 'p99 ms', 'bytes/response', 'req/s per round'],
        servers.map((s) => [
          s.name === 'ours' ? 'vondrel-node' : 'nginx (static file)',
          summary[s.name].requestsPerSecond,
          fmt(summary[s.name].latencyP50Ms),
          fmt(summary[s.name].latencyP99Ms),
          summary[s.name].bytesPerResponse,
          s.runs.map((x) => x.perSecond.toFixed(0)).join(' '),
        ]),
      ),
      '',
      `ours/nginx requests per second: ${ratio} (aim: at least 0.8)`,
    ].join('\n');
    return { name: 'node_reads', result, text };
  } finally {
    if (nginx) await stopNginx(nginx);
    if (node) await node.stop();
    await dir.remove();
  }
}
