// Shared parts of the node benchmarks: temporary folders, vondrel-node and
// nginx processes started on loopback with free ports and ended by their
// process ids, wrk runs, memory readings from /proc, the stored record, and
// the result files.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  createSecret as createSecretFile,
  issueToken as issueTokenFor,
  NodeProcess,
} from '../../testkit/nodes.mjs';
import { withDescriptorLimit } from '../../testkit/descriptor-limit.mjs';
import { freePort } from '../../testkit/ports.mjs';
import { rollup } from '../../testkit/process-memory.mjs';
import { round } from '../../testkit/statistics.mjs';
import { TempDir as KitTempDir } from '../../testkit/temp-dir.mjs';
import { waitFor } from '../../testkit/wait.mjs';

export { median, round } from '../../testkit/statistics.mjs';

const START_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 15000;
const OUTPUT_LIMIT = 256 * 1024;

export { setTimeout as sleep } from 'node:timers/promises';

// Every process started here, so that an early exit still ends them (by
// id), and every temporary folder, so that it is still removed.
const running = new Map(); // pid → extra pids to end with it (nginx workers)
const folders = new Set();
function endAllNow() {
  for (const [pid, extra] of running) {
    for (const id of [pid, ...extra()]) {
      try {
        process.kill(id, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
  running.clear();
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
  folders.clear();
}
process.on('exit', endAllNow);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    endAllNow();
    process.exit(130);
  });
}

function keepTail(text, more) {
  const joined = text + more;
  return joined.length > OUTPUT_LIMIT ? joined.slice(joined.length - OUTPUT_LIMIT) : joined;
}

/**
 * A temporary folder (mode 0755, so that nginx workers running as nobody can
 * read it), removed by remove(), or as the process exits.
 */
export class TempDir extends KitTempDir {
  static async create(label) {
    const made = await KitTempDir.create({ prefix: `vondrel-bench-${label}-`, mode: 0o755 });
    folders.add(made.path);
    return new TempDir(made.path);
  }

  async remove() {
    await super.remove();
    folders.delete(this.path);
  }
}

async function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/**
 * A child process with its output kept (the tail), ended by its id.
 * `nofile` raises the descriptor limit first (through the shell's ulimit,
 * which keeps the process id: the shell execs the program).
 */
export class Child {
  constructor(command, args, { nofile, env = {}, stdin = 'ignore', extraPids = () => [] } = {}) {
    const [file, argv] = withDescriptorLimit(command, args, nofile);
    this.command = command;
    this.stdout = '';
    this.stderr = '';
    this.child = spawn(file, argv, {
      stdio: [stdin, 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.pid = this.child.pid;
    this.extraPids = extraPids;
    running.set(this.pid, () => this.extraPids());
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        running.delete(this.pid);
        resolve({ code, signal });
      });
    });
    this.child.on('error', () => {});
    this.child.stdout.on('data', (chunk) => {
      this.stdout = keepTail(this.stdout, chunk.toString());
    });
    this.child.stderr.on('data', (chunk) => {
      this.stderr = keepTail(this.stderr, chunk.toString());
    });
  }

  get alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  /** Sends `signal`, waits for the exit; SIGKILL (to it and its extra pids) after the time-out. */
  async stop(signal = 'SIGTERM') {
    const extra = this.extraPids();
    if (this.alive) this.child.kill(signal);
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), STOP_TIMEOUT_MS);
    });
    let status = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    if (status === null) {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
      status = await this.exited;
    }
    for (const id of extra) {
      try {
        process.kill(id, 'SIGKILL'); // only those still around (nginx workers outlive a killed master)
      } catch {
        // exited with their master, as they should
      }
    }
    return status;
  }
}

/** Runs a command to completion with a time limit; returns { code, stdout, stderr }. */
export async function run(command, args, { timeoutMs = 60000, nofile } = {}) {
  const child = new Child(command, args, { nofile });
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeoutMs);
  });
  const status = await Promise.race([child.exited, timeout]);
  clearTimeout(timer);
  if (status === null) {
    await child.stop('SIGKILL');
    throw new Error(
      `${path.basename(command)} ${args.join(' ')} did not finish within ${timeoutMs} ms`,
    );
  }
  return { code: status.code, stdout: child.stdout, stderr: child.stderr };
}

// ---------------------------------------------------------------- vondrel-node

export const createSecret = (binary, dir) => createSecretFile(dir.path, 'secret.key', { binary });

export const issueToken = (binary, secretFile, account = 'bench') =>
  issueTokenFor(secretFile, account, [], { binary });

/**
 * Settings for benchmarks in which one account makes every store: its
 * allowance per minute and its total quota are still checked and counted,
 * but must not be what is measured.
 */
export const UNLIMITED_ACCOUNT = [
  '--account-stores-per-minute',
  '1000000000',
  '--account-bytes-per-minute',
  '1000000G',
  '--account-quota',
  '1000000G',
];

/**
 * Starts `vondrel-node serve` (testkit's NodeProcess, with the benchmark's
 * binary) on 127.0.0.1 with a free port and waits for its "listening on"
 * line. Request log lines are off (as nginx's access log is). With
 * `database` (a postgresql:// URL) the records are kept there; `dataDir`
 * then holds only the node's lock file. The node gets `origin` and `pids()`
 * (the processes measured) beside NodeProcess's own.
 */
export async function startNode({
  binary,
  dataDir,
  database,
  secretFile,
  threads,
  args = [],
  nofile,
}) {
  const node = await NodeProcess.start({
    binary,
    nofile,
    dataDir,
    database,
    secretFile,
    args: ['--log-requests', 'false', '--threads', String(threads), ...args],
  });
  node.origin = node.url;
  node.pids = () => [node.pid];
  return node;
}

// ---------------------------------------------------------------- the databases

/** The stores a benchmark may run the node on, as `--databases` names them. */
export const DATABASES = ['sqlite', 'postgresql'];

export function parseDatabases(text) {
  const names = text.split(',').filter(Boolean);
  for (const name of names) {
    if (!DATABASES.includes(name))
      throw new Error(`unknown database ${name} (one of: ${DATABASES.join(', ')})`);
  }
  if (names.length === 0) throw new Error('--databases names none');
  return names;
}

/**
 * A PostgreSQL server in a temporary folder, the one the node tests use (as
 * root it runs as the `postgres` user); `createDatabase(name)` gives a
 * database's URL, `remove()` stops it and removes its folder.
 */
export async function startPostgres() {
  const { PostgresServer } = await import('../../testkit/postgres.mjs');
  return PostgresServer.start();
}

/** The `database` argument of startNode for `name`: a new database of `postgres`, or SQLite. */
export async function databaseFor(name, postgres, label) {
  return name === 'postgresql' ? postgres.createDatabase(label) : undefined;
}

// ---------------------------------------------------------------- nginx

export function nginxBinary() {
  for (const candidate of ['/usr/sbin/nginx', '/usr/bin/nginx']) {
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

function childPids(pid) {
  try {
    return fs
      .readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8')
      .trim()
      .split(/\s+/)
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

/**
 * Starts nginx in the foreground with a private configuration under `prefix`
 * (pid file, logs and temporary files there too). `body(port)` returns the
 * configuration's main part; the events block, logs and paths are added here.
 * Returns the master process, with `port` and `pids()` (master and workers).
 */
export async function startNginx({ prefix, workers, connections, nofile, head = '', http }) {
  const binary = nginxBinary();
  if (!binary) throw new Error('nginx is missing (Debian package nginx)');
  for (const sub of ['logs', 'tmp']) fs.mkdirSync(path.join(prefix, sub), { recursive: true });
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const tmp = path.join(prefix, 'tmp');
    const config = `${head}
worker_processes ${workers};
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log warn;
events { worker_connections ${connections}; }
http {
  access_log off;
  client_body_temp_path ${tmp}/body;
  proxy_temp_path ${tmp}/proxy;
  fastcgi_temp_path ${tmp}/fastcgi;
  uwsgi_temp_path ${tmp}/uwsgi;
  scgi_temp_path ${tmp}/scgi;
  server {
    listen 127.0.0.1:${port} backlog=4096;
${http}
  }
}
`;
    const file = path.join(prefix, 'nginx.conf');
    fs.writeFileSync(file, config);
    const child = new Child(
      binary,
      ['-c', file, '-p', prefix, '-e', `${prefix}/logs/error.log`, '-g', 'daemon off;'],
      { nofile },
    );
    child.extraPids = () => childPids(child.pid);
    child.pids = () => [child.pid, ...childPids(child.pid)];
    child.port = port;
    child.origin = `http://127.0.0.1:${port}`;
    const started = await waitFor(
      async () => childPids(child.pid).length >= workers && (await canConnect(port)),
      {
        timeoutMs: START_TIMEOUT_MS,
        intervalMs: 20,
        what: 'nginx to take connections',
        stopIf: () => !child.alive && 'it exited',
      },
    ).catch(() => false);
    if (started) return child;
    const log = fs.existsSync(`${prefix}/logs/error.log`)
      ? fs.readFileSync(`${prefix}/logs/error.log`, 'utf8')
      : '';
    await child.stop('SIGKILL');
    if (attempt < 3 && /in use/.test(log + child.stderr)) continue; // the free port was taken meanwhile
    throw new Error(`nginx did not start: ${child.stderr}\n${log}`);
  }
}

/** Ends nginx: QUIT (graceful), then KILL of master and workers after the time-out. */
export async function stopNginx(nginx) {
  return nginx.stop('SIGQUIT');
}

export { debianVersion as packageVersion } from '../../testkit/debian.mjs';

// ---------------------------------------------------------------- measuring

/** Resident and proportional set sizes (KiB), summed over `pids`. */
export const memory = rollup;

export { descriptorLimit } from '../../testkit/descriptor-limit.mjs';

export function requireProgram(name, debianPackage) {
  for (const dir of (process.env.PATH ?? '').split(':').concat(['/usr/sbin', '/usr/bin'])) {
    const candidate = path.join(dir, name);
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} is missing (Debian package ${debianPackage})`);
}

/**
 * One wrk run. `script` prints a line "BENCH_JSON {…}" from its done();
 * that object is returned, with wrk's own text output as `text`.
 */
export async function runWrk({
  wrk,
  url,
  threads,
  connections,
  seconds,
  headers = [],
  script,
  scriptArgs = [],
}) {
  const args = [
    `-t${threads}`,
    `-c${connections}`,
    `-d${seconds}s`,
    '--timeout',
    '10s',
    '-s',
    script,
  ];
  for (const header of headers) args.push('-H', header);
  args.push(url);
  if (scriptArgs.length) args.push('--', ...scriptArgs);
  const result = await run(wrk, args, { timeoutMs: (seconds + 30) * 1000 });
  const line = /^BENCH_JSON (.*)$/m.exec(result.stdout);
  if (result.code !== 0 || !line)
    throw new Error(`wrk failed (${result.code}): ${result.stderr}${result.stdout}`);
  return { ...JSON.parse(line[1]), text: result.stdout.replace(/^BENCH_JSON .*\n?/m, '') };
}

// ---------------------------------------------------------------- the record

/**
 * A stored record as node 1 of three holds it: two of the three encrypted
 * parts, base64 text, about `bytes` long in all.
 */
export function partsBody(bytes) {
  const overhead = '{"parts":[{"i":0,"d":""},{"i":1,"d":""}]}'.length;
  const each = Math.max(4, Math.floor((bytes - overhead) / 2 / 4) * 4); // base64 length, multiple of 4
  const part = () => randomBytes((each / 4) * 3).toString('base64');
  return JSON.stringify({
    parts: [
      { i: 0, d: part() },
      { i: 1, d: part() },
    ],
  });
}

/** POST /api/hereyouare; returns the stored version. */
export async function store(origin, token, recordId, body) {
  const response = await fetch(
    `${origin}/api/hereyouare?recordId=${encodeURIComponent(recordId)}`,
    {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body,
    },
  );
  const text = await response.text();
  if (response.status !== 200) throw new Error(`store answered ${response.status}: ${text}`);
  return JSON.parse(text).version;
}

export async function getCurrent(origin, token, recordId) {
  const response = await fetch(
    `${origin}/api/getcurrent?recordId=${encodeURIComponent(recordId)}`,
    {
      headers: { Authorization: `Bearer ${token}` },
    },
  );
  return { status: response.status, body: await response.text() };
}

// ---------------------------------------------------------------- output

/** A plain text table: `rows` are arrays of cells, the first column left-aligned. */
export function table(header, rows) {
  const all = [header, ...rows].map((row) =>
    row.map((cell) => (cell === null || cell === undefined ? '—' : String(cell))),
  );
  const widths = header.map((_, i) => Math.max(...all.map((row) => row[i].length)));
  return all
    .map((row) =>
      row
        .map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i])))
        .join('  '),
    )
    .join('\n');
}

export function writeResults(outDir, name, result, text) {
  fs.mkdirSync(outDir, { recursive: true });
  const json = path.join(outDir, `${name}.json`);
  fs.writeFileSync(json, JSON.stringify(result, null, 2) + '\n');
  fs.writeFileSync(path.join(outDir, `${name}.txt`), text + '\n');
  return json;
}

export function machine() {
  return {
    processors: os.availableParallelism(),
    memoryGiB: round(os.totalmem() / 2 ** 30, 1),
    kernel: os.release(),
    load: os.loadavg().map((v) => round(v, 2)),
  };
}
