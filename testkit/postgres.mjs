// A real PostgreSQL server for the nodes of tests and benchmarks, in a temporary folder of its
// own: initdb, then `postgres` on a free loopback port with its socket in
// that folder, ended by its process id. The server refuses to run as root:
// under root the folder is given to the `postgres` user and the server runs
// as that user.
//
//   const server = await PostgresServer.start();
//   const url = await server.createDatabase('records');   // postgresql://…/records
//   … nodes with --database url (the password is in PGPASSWORD) …
//   await server.stop();          // and start() again on the same folder and port
//   await server.remove();
//
// Every server of a test process uses one random password, set as
// PGPASSWORD in this process's environment so that the nodes and command
// line tools it starts inherit it; it never appears on a command line.

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chown, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { killedAtExit } from './exit-guard.mjs';
import { freePort } from './ports.mjs';
import { waitFor } from './wait.mjs';

const PG_BIN = process.env.VONDREL_PG_BIN ?? '/usr/lib/postgresql/15/bin';
const USER = 'vondrel_test';
const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 30000;

if (!process.env.PGPASSWORD) process.env.PGPASSWORD = randomBytes(18).toString('hex');

// Servers still running when the test process ends are stopped by id.
const running = killedAtExit();

/** The uid and gid to run the server as: `postgres`'s under root, none otherwise. */
function serverIdentity() {
  if (process.getuid() !== 0) return {};
  const uid = spawnSync('id', ['-u', 'postgres'], { encoding: 'utf8' });
  const gid = spawnSync('id', ['-g', 'postgres'], { encoding: 'utf8' });
  if (uid.status !== 0 || gid.status !== 0)
    throw new Error('running as root needs a `postgres` user (the postgresql package makes it)');
  return { uid: Number(uid.stdout), gid: Number(gid.stdout) };
}

function run(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('error', reject);
    child.on('close', (code) =>
      code === 0
        ? resolve(output)
        : reject(new Error(`${command} ${args.join(' ')} failed (${code}): ${output}`)),
    );
  });
}

export class PostgresServer {
  /** Makes a cluster in a new temporary folder and starts it. */
  static async start() {
    const identity = serverIdentity();
    const folder = await mkdtemp(join(tmpdir(), 'vondrel-pg-test-'));
    const server = new PostgresServer(folder, identity);
    try {
      await server.#init();
      server.port = await freePort();
      await server.start();
    } catch (error) {
      await server.remove();
      throw error;
    }
    return server;
  }

  constructor(folder, identity) {
    this.folder = folder;
    this.identity = identity;
    this.dataDir = join(folder, 'data');
    this.socketDir = join(folder, 'socket');
    this.log = '';
    this.child = null;
    this.databases = new Set();
  }

  async #init() {
    await mkdir(this.socketDir, { mode: 0o700 });
    const passwordFile = join(this.folder, 'password');
    await writeFile(passwordFile, process.env.PGPASSWORD, { mode: 0o600 });
    if (this.identity.uid !== undefined) {
      for (const path of [this.folder, this.socketDir, passwordFile])
        await chown(path, this.identity.uid, this.identity.gid);
    }
    await run(
      join(PG_BIN, 'initdb'),
      [
        '-D',
        this.dataDir,
        '-U',
        USER,
        `--pwfile=${passwordFile}`,
        '--auth=scram-sha-256',
        '--encoding=UTF8',
        '--locale=C',
        '--no-sync',
      ],
      { ...this.identity, cwd: this.folder },
    );
    await rm(passwordFile);
  }

  /** Starts the server (again) on its folder and port; resolves once it takes connections. */
  async start() {
    if (this.child) throw new Error('the PostgreSQL server runs already');
    this.log = '';
    const child = spawn(
      join(PG_BIN, 'postgres'),
      [
        '-D',
        this.dataDir,
        '-p',
        String(this.port),
        '-c',
        'listen_addresses=127.0.0.1',
        '-c',
        `unix_socket_directories=${this.socketDir}`,
        '-c',
        'max_connections=200',
        '-c',
        'shared_buffers=32MB',
      ],
      { stdio: ['ignore', 'pipe', 'pipe'], cwd: this.folder, ...this.identity },
    );
    this.child = child;
    running.add(child);
    this.exited = new Promise((resolve) =>
      child.on('close', (code, signal) => {
        running.delete(child);
        resolve({ code, signal });
      }),
    );
    const keep = (chunk) => {
      this.log = (this.log + chunk).slice(-64 * 1024);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    let gone = null;
    this.exited.then((status) => (gone = status));
    const ready = () =>
      spawnSync(
        join(PG_BIN, 'pg_isready'),
        ['-q', '-h', '127.0.0.1', '-p', String(this.port), '-U', USER, '-d', 'postgres'],
        { timeout: 5000 },
      ).status === 0;
    try {
      await waitFor(ready, {
        timeoutMs: START_TIMEOUT_MS,
        intervalMs: 100,
        what: 'postgres to take connections',
        stopIf: () => gone && `postgres exited (${gone.code ?? gone.signal}): ${this.log}`,
      });
    } catch (error) {
      if (gone) this.child = null;
      else await this.stop();
      throw error;
    }
  }

  /** Stops the server (fast shutdown: sessions are ended) and waits for it to exit. */
  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGINT');
    let timer;
    const late = new Promise(
      (resolve) => (timer = setTimeout(() => resolve(null), STOP_TIMEOUT_MS)),
    );
    const status = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (status === null) {
      process.kill(child.pid, 'SIGKILL');
      await this.exited;
      throw new Error(`postgres did not stop within ${STOP_TIMEOUT_MS} ms`);
    }
  }

  /** Where the command line tools find the server, and as whom they connect. */
  #clientArgs() {
    return ['-h', '127.0.0.1', '-p', String(this.port), '-U', USER];
  }

  /** The URL of database `name` (no password: that is in PGPASSWORD). */
  url(name) {
    return `postgresql://${USER}@127.0.0.1:${this.port}/${name}`;
  }

  /** Creates database `name` once (later calls return its URL) and returns its URL. */
  async createDatabase(name) {
    if (!/^[a-z0-9_]+$/.test(name)) throw new Error(`database name ${name} is not [a-z0-9_]+`);
    if (!this.databases.has(name)) {
      await run(join(PG_BIN, 'createdb'), [...this.#clientArgs(), name]);
      this.databases.add(name);
    }
    return this.url(name);
  }

  /** Runs one SQL statement with psql on database `name` and returns its unaligned output. */
  async query(name, sql) {
    return run(join(PG_BIN, 'psql'), [
      '-X',
      '-A',
      '-t',
      '-v',
      'ON_ERROR_STOP=1',
      ...this.#clientArgs(),
      '-d',
      name,
      '-c',
      sql,
    ]);
  }

  /** Stops the server when it runs and removes its folder. */
  async remove() {
    await this.stop();
    await rm(this.folder, { recursive: true, force: true });
  }
}
