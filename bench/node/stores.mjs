// Stores: durable POST /api/hereyouare per second with many clients, to
// distinct records and to one shared record, with the node on each store
// (SQLite, PostgreSQL), beside SQLite's own rate of single durable commits on
// the same disk; after each store's runs the node is killed (-9), restarted
// on the same data, and a sample of what it acknowledged is read back. See
// bench/README.md.
import fs from 'node:fs';
import path from 'node:path';

import {
  TempDir,
  UNLIMITED_ACCOUNT,
  createSecret,
  databaseFor,
  getCurrent,
  issueToken,
  machine,
  parseDatabases,
  partsBody,
  requireProgram,
  round,
  run,
  runWrk,
  startNode,
  startPostgres,
  table,
} from './common.mjs';

export const storesOptions = {
  'record-bytes': { type: 'string', default: '10240', help: 'size of each stored record' },
  'connection-counts': {
    type: 'string',
    default: '16,64,256',
    help: 'wrk connections, one run each per mode',
  },
  modes: {
    type: 'string',
    default: 'distinct,shared',
    help: 'distinct: a new record per store; shared: one record',
  },
  'wrk-threads': { type: 'string', default: '2', help: 'wrk threads' },
  seconds: {
    type: 'string',
    default: '10',
    help: 'length of one wrk run (and of the SQLite reference)',
  },
  'sqlite-commits': {
    type: 'string',
    default: '',
    help: 'the reference program (default: next to the build)',
  },
  samples: {
    type: 'string',
    default: '100',
    help: 'records read back per distinct-record run after the restart',
  },
  databases: {
    type: 'string',
    default: 'sqlite,postgresql',
    help: 'the node on each of these stores (sqlite, postgresql)',
  },
};

async function historyVersion(binary, place, recordId) {
  const where = place.database ? ['--database', place.database] : ['--data', place.dataDir];
  const result = await run(binary, ['history', 'list', ...where, '--record', recordId]);
  if (result.code !== 0) throw new Error(`history list failed: ${result.stderr}`);
  const first = result.stdout.split('\n')[0].split('\t');
  return first[3] === 'current' ? Number(first[0]) : 0;
}

/**
 * The runs of every connection count and mode against one node on `place`
 * ({ dataDir, database }), then kill -9, a restart on the same data, and the
 * acknowledged stores read back. Returns { runs, checks }.
 */
async function measureOn(place, { common, wrk, token, secret, body, bodyFile, settings }) {
  const { counts, modes, wrkThreads, seconds, samples } = settings;
  const start = () =>
    startNode({
      binary: common.binary,
      dataDir: place.dataDir,
      database: place.database,
      secretFile: secret,
      threads: common.threads,
      args: UNLIMITED_ACCOUNT,
    });
  let node = await start();
  try {
    const runs = [];
    for (const connections of counts) {
      for (const mode of modes) {
        const prefix = `${mode === 'shared' ? 's' : 'd'}${connections}`;
        const threads = Math.min(wrkThreads, connections);
        const result = await runWrk({
          wrk,
          url: node.origin,
          threads,
          connections,
          seconds,
          script: path.join(common.here, 'stores.lua'),
          scriptArgs: [mode, prefix, token, bodyFile],
        });
        const bad =
          result.requests -
          result.acked +
          result.errors.connect +
          result.errors.read +
          result.errors.timeout;
        if (bad > 0)
          throw new Error(
            `${place.name} ${mode} ×${connections}: ${bad} stores not acknowledged: ${result.text}`,
          );
        runs.push({ mode, connections, threads, prefix, ...result });
        console.log(
          `  ${place.name.padEnd(10)} ${mode.padEnd(8)} ${String(connections).padStart(4)} connections ` +
            `${result.ackedPerSecond.toFixed(0).padStart(7)} stores/s  p50 ${result.latencyMs.p50.toFixed(2)} ms` +
            `  p99 ${result.latencyMs.p99.toFixed(2)} ms`,
        );
      }
    }

    // Durability: kill -9, then what was acknowledged must be there.
    await node.stop('SIGKILL');
    node = null;
    const checks = [];
    for (const r of runs.filter((x) => x.mode === 'shared')) {
      const version = await historyVersion(common.binary, place, r.prefix);
      // Every acknowledged store made a version; unanswered ones may have too.
      checks.push({
        run: `shared ×${r.connections}`,
        acked: r.acked,
        sent: r.sent,
        version,
        ok: version >= r.acked && version <= r.sent,
      });
    }
    node = await start();
    for (const r of runs) {
      const ids = [];
      if (r.mode === 'shared') {
        ids.push(r.prefix);
      } else {
        // Each connection has at most one store unanswered at the end, so the
        // first `sent - connections per thread` of every thread were answered (200).
        const perThread = Math.ceil(r.connections / r.threads);
        const answered = r.perThread
          .map((t) => ({ thread: t.thread, upTo: t.sent - perThread }))
          .filter((t) => t.upTo > 0);
        for (let i = 0; i < samples && answered.length; i++) {
          const t = answered[Math.floor(Math.random() * answered.length)];
          ids.push(`${r.prefix}-${t.thread}-${1 + Math.floor(Math.random() * t.upTo)}`);
        }
      }
      let intact = 0;
      for (const id of ids) {
        const answer = await getCurrent(node.origin, token, id);
        if (answer.status === 200 && answer.body === body) intact++;
      }
      const check = checks.find((c) => c.run === `shared ×${r.connections}` && r.mode === 'shared');
      if (check) {
        check.readBack = intact === 1;
        check.ok = check.ok && check.readBack;
      } else {
        checks.push({
          run: `distinct ×${r.connections}`,
          sampled: ids.length,
          intact,
          ok: intact === ids.length,
        });
      }
    }
    return { runs, checks };
  } finally {
    if (node) await node.stop();
  }
}

export async function benchStores(options, common) {
  const wrk = requireProgram('wrk', 'wrk');
  const reference =
    options['sqlite-commits'] ||
    path.resolve(common.here, '../../build/bench/node/vondrel_bench_sqlite_commits');
  const settings = {
    counts: options['connection-counts'].split(',').map(Number),
    modes: options.modes.split(','),
    wrkThreads: Number(options['wrk-threads']),
    seconds: Number(options.seconds),
    samples: Number(options.samples),
  };
  const { seconds } = settings;
  const databases = parseDatabases(options.databases);

  const dir = await TempDir.create('stores');
  let postgres;
  try {
    const secret = await createSecret(common.binary, dir);
    const token = await issueToken(common.binary, secret);
    const body = partsBody(Number(options['record-bytes']));
    const bodyFile = dir.join('body.json');
    fs.writeFileSync(bodyFile, body);

    // The reference: one durable commit per store, nothing batched, on the same disk.
    const sqlite = await run(
      reference,
      [dir.join('reference.db'), String(seconds), String(Buffer.byteLength(body))],
      { timeoutMs: (seconds + 30) * 1000 },
    );
    if (sqlite.code !== 0) throw new Error(`the SQLite reference failed: ${sqlite.stderr}`);
    const sqliteResult = JSON.parse(sqlite.stdout);
    console.log(
      `  SQLite, one durable commit per store: ${sqliteResult.perSecond.toFixed(0)} commits/s`,
    );

    if (databases.includes('postgresql')) postgres = await startPostgres();
    const measured = {};
    for (const name of databases) {
      const place = {
        name,
        dataDir: dir.join(`data-${name}`),
        database: await databaseFor(name, postgres, 'bench_stores'),
      };
      measured[name] = await measureOn(place, {
        common,
        wrk,
        token,
        secret,
        body,
        bodyFile,
        settings,
      });
    }
    const durable = Object.values(measured).every(({ checks }) => checks.every((c) => c.ok));

    const best = (name) => Math.max(...measured[name].runs.map((r) => r.ackedPerSecond));
    const result = {
      benchmark: 'node-stores',
      date: new Date().toISOString(),
      settings: {
        recordBytes: Buffer.byteLength(body),
        seconds,
        wrkThreads: settings.wrkThreads,
        serverThreads: common.threads,
        databases,
        durability:
          'SQLite: WAL, synchronous=FULL; PostgreSQL: fsync on, synchronous_commit on; ' +
          'acknowledged after the commit',
      },
      machine: machine(),
      reference: {
        name: 'SQLite: one durable single-row commit per store (same disk, same settings)',
        ...sqliteResult,
      },
      stores: Object.fromEntries(
        Object.entries(measured).map(([name, { runs, checks }]) => [
          name,
          { runs: runs.map(({ text, ...rest }) => rest), afterKill9: checks },
        ]),
      ),
      afterKill9: { durable },
      ratios: {
        bestStoresPerSecondToSqliteCommits: Object.fromEntries(
          databases.map((name) => [name, round(best(name) / sqliteResult.perSecond, 2)]),
        ),
      },
    };
    const fmt = (v) => v.toFixed(2);
    const rows = [];
    for (const name of databases) {
      for (const r of measured[name].runs) {
        rows.push([
          name,
          r.connections,
          r.mode,
          r.ackedPerSecond.toFixed(0),
          fmt(r.latencyMs.p50),
          fmt(r.latencyMs.p90),
          fmt(r.latencyMs.p99),
          fmt(r.latencyMs.max),
          round(r.ackedPerSecond / sqliteResult.perSecond, 2),
        ]);
      }
    }
    rows.push([
      'SQLite alone',
      '1',
      'one',
      sqliteResult.perSecond.toFixed(0),
      fmt(sqliteResult.p50Ms),
      '',
      fmt(sqliteResult.p99Ms),
      fmt(sqliteResult.maxMs),
      '1',
    ]);
    const describe = (c) =>
      `${c.run} ${c.ok ? 'ok' : 'LOST'}` +
      (c.version !== undefined
        ? ` (version ${c.version}, ${c.acked} acknowledged)`
        : ` (${c.intact}/${c.sampled} read back)`);
    const text = [
      `Stores: durable POST /api/hereyouare of a ${Buffer.byteLength(body)}-byte record, wrk ${seconds} s per run; ` +
        `${common.threads} server threads`,
      '',
      table(
        [
          'store',
          'clients',
          'records',
          'stores/s',
          'p50 ms',
          'p90 ms',
          'p99 ms',
          'max ms',
          '/ SQLite commits/s',
        ],
        rows,
      ),
      '',
      ...databases.map(
        (name) =>
          `${name}, after kill -9 and a restart: ${measured[name].checks.map(describe).join('; ')}`,
      ),
      `best stores/s over SQLite's single durable commits/s: ${databases
        .map((name) => `${name} ${result.ratios.bestStoresPerSecondToSqliteCommits[name]}`)
        .join(', ')}`,
    ].join('\n');
    if (!durable) throw new Error(`acknowledged stores were lost:\n${text}`);
    return { name: 'node_stores', result, text };
  } finally {
    if (postgres) await postgres.remove();
    await dir.remove();
  }
}
