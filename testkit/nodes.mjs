// Real vondrel-node processes for tests and benchmarks: the command line
// (the token issuer's key pair, the shared secret of the earlier token form,
// tokens), one node started on an ephemeral loopback port and ended by its
// process id, and three nodes, slots 1 to 3 of one issuer (NodeTrio).
//
//   const dir = await TempDir.create();
//   const keys = await createSigningKey(dir.path);
//   const node = await NodeProcess.start({ dataDir: dir.join('n1'), tokenKey: keys.tokenKey, slot: 1 });
//   const token = await issueSlotTokens(keys.signingKey, 'alice', [], { slots: 1 });
//   try { ... } finally { await node.stop(); await dir.remove(); }
//
//   const trio = await NodeTrio.start();
//   try { ... trio.urls, await trio.token('alice') ... } finally { await trio.stop(); }
//
// The binary comes from the environment: VONDREL_NODE=/path/to/vondrel-node;
// a benchmark measuring another build passes `binary` to each call instead.

import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { withDescriptorLimit } from './descriptor-limit.mjs';
import { killedAtExit } from './exit-guard.mjs';
import { TempDir } from './temp-dir.mjs';
import { waitFor } from './wait.mjs';

export const NODE_BINARY = process.env.VONDREL_NODE;

function binaryOf(binary) {
  const chosen = binary ?? NODE_BINARY;
  if (!chosen) throw new Error('set VONDREL_NODE to the vondrel-node binary');
  return chosen;
}

// `binary ARGV…`, with the descriptor limit raised to `nofile` first when asked.
function spawnNode(binary, argv, { nofile, env, stdio }) {
  const [file, args] = withDescriptorLimit(binary, argv, nofile);
  return spawn(file, args, { stdio, env });
}

/** Upper bound for a node to start, a command to finish, a process to exit. */
const START_TIMEOUT_MS = 15000;
const EXIT_TIMEOUT_MS = 15000;
const OUTPUT_LIMIT = 256 * 1024;

// Safety net for a test process that ends before its `after` hooks run:
// every node still running is killed, by id, as the process exits.
const running = killedAtExit();

function keepTail(text, more) {
  const joined = text + more;
  return joined.length > OUTPUT_LIMIT ? joined.slice(joined.length - OUTPUT_LIMIT) : joined;
}

/**
 * Runs `vondrel-node ARGS…` to completion and returns { code, stdout, stderr }.
 * A command still running after `timeoutMs` is killed by id and reported.
 */
export function runCli(args, { timeoutMs = EXIT_TIMEOUT_MS, binary } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binaryOf(binary), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout = keepTail(stdout, chunk.toString());
    });
    child.stderr.on('data', (chunk) => {
      stderr = keepTail(stderr, chunk.toString());
    });
    const timer = setTimeout(() => {
      process.kill(child.pid, 'SIGKILL');
      reject(new Error(`vondrel-node ${args.join(' ')} did not finish in ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

/** Creates a secret file with `vondrel-node secret create` and returns its path. */
export async function createSecret(folder, name = 'secret.key', { binary } = {}) {
  const path = join(folder, name);
  const result = await runCli(['secret', 'create', path], { binary });
  if (result.code !== 0) throw new Error(`secret create failed: ${result.stderr}`);
  return path;
}

// The one line `vondrel-node token issue ARGS…` prints.
async function issued(args, binary) {
  const result = await runCli(['token', 'issue', ...args], { binary });
  if (result.code !== 0) throw new Error(`token issue failed (${result.code}): ${result.stderr}`);
  const lines = result.stdout.split('\n').filter(Boolean);
  if (lines.length !== 1) throw new Error(`token issue printed ${lines.length} lines`);
  return lines[0];
}

/** Issues a token of the earlier (shared-secret) form; `extra` adds e.g. ['--days', '0']. */
export function issueToken(secretFile, account, extra = [], { binary } = {}) {
  return issued(['--secret-file', secretFile, '--account', account, ...extra], binary);
}

/**
 * Creates the token issuer's key pair with `vondrel-node signing-key create`:
 * { signingKey, tokenKey }, the private and the public key file.
 */
export async function createSigningKey(folder, { binary } = {}) {
  const signingKey = join(folder, 'issuer.key');
  const tokenKey = join(folder, 'issuer.pub');
  const result = await runCli(['signing-key', 'create', signingKey, tokenKey], { binary });
  if (result.code !== 0) throw new Error(`signing-key create failed: ${result.stderr}`);
  return { signingKey, tokenKey };
}

/** The account's slot tokens for slots 1 to `slots`, as one text joined by '~'. */
export function issueSlotTokens(signingKey, account, extra = [], { slots = 3, binary } = {}) {
  return issued(
    ['--signing-key', signingKey, '--slots', String(slots), '--account', account, ...extra],
    binary,
  );
}

/** The token of slot `slot` out of a text of joined slot tokens (a lone token as it is). */
export function tokenForSlot(joined, slot) {
  const tokens = joined.split('~');
  if (tokens.length === 1) return joined;
  const token = tokens.find((t) => t.split('.')[3] === String(slot));
  if (!token) throw new Error(`no token for slot ${slot}`);
  return token;
}

/** One running `vondrel-node serve`. */
export class NodeProcess {
  /**
   * Starts a node on 127.0.0.1 with an ephemeral port and waits for its
   * "listening on ADDR:PORT" line. `args` are further serve options; `env`
   * adds to the environment. Tokens: `tokenKey` (the issuer's public key)
   * with the node's `slot`, and/or `secretFile` (the earlier form).
   * `database` (a postgresql:// URL) keeps the records there rather than in
   * SQLite under `dataDir`; `binary` and `nofile` (a descriptor limit to
   * raise to) as for spawnWith.
   */
  static async start({
    dataDir,
    tokenKey,
    slot,
    secretFile,
    allowOrigins = [],
    args = [],
    listen = '127.0.0.1:0',
    env = {},
    database,
    binary,
    nofile,
  }) {
    const argv = ['serve', '--listen', listen, '--data', dataDir];
    if (database) argv.push('--database', database);
    if (tokenKey) argv.push('--token-key', tokenKey, '--slot', String(slot));
    if (secretFile) argv.push('--secret-file', secretFile);
    for (const origin of allowOrigins) argv.push('--allow-origin', origin);
    argv.push(...args);
    return NodeProcess.spawnWith(argv, { env, binary, nofile });
  }

  /**
   * Starts `vondrel-node ARGV…` (a serve command) and waits until it listens;
   * `binary` in place of VONDREL_NODE's, `nofile` raises its descriptor limit.
   */
  static async spawnWith(argv, { env = {}, binary, nofile } = {}) {
    const node = new NodeProcess(argv, env, { binary, nofile });
    try {
      await node.#waitForListening();
    } catch (error) {
      await node.kill();
      throw error;
    }
    return node;
  }

  constructor(argv, env = {}, { binary, nofile } = {}) {
    this.argv = argv;
    this.stdout = '';
    this.stderr = '';
    this.child = spawnNode(binaryOf(binary), argv, {
      nofile,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.pid = this.child.pid;
    running.add(this.child);
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        running.delete(this.child);
        resolve({ code, signal });
      });
    });
    this.child.stdout.on('data', (chunk) => {
      this.stdout = keepTail(this.stdout, chunk.toString());
    });
    this.child.stderr.on('data', (chunk) => {
      this.stderr = keepTail(this.stderr, chunk.toString());
    });
  }

  async #waitForListening() {
    let gone = null;
    this.exited.then((status) => {
      gone = status;
    });
    const match = await waitFor(() => /^listening on (\S+):(\d+)$/m.exec(this.stdout), {
      timeoutMs: START_TIMEOUT_MS,
      intervalMs: 20,
      what: 'vondrel-node to listen',
      stopIf: () => gone && `vondrel-node exited (${gone.code ?? gone.signal})`,
    }).catch((error) => {
      throw new Error(`${error.message}: ${this.stderr}`, { cause: error });
    });
    this.host = match[1];
    this.port = Number(match[2]);
    this.url = `http://${this.host}:${this.port}`;
    // With --metrics-listen, printed before the line above.
    const metrics = /^metrics on (\S+:\d+)$/m.exec(this.stdout);
    this.metricsUrl = metrics ? `http://${metrics[1]}` : null;
  }

  /** True until the process has exited. */
  get alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  /** Sends `signal` and waits for the exit; returns { code, signal }. */
  async stop(signal = 'SIGTERM') {
    if (this.alive) this.child.kill(signal);
    return this.#waitForExit(signal);
  }

  /** Ends the process at once (SIGKILL) and waits for it. */
  async kill() {
    return this.stop('SIGKILL');
  }

  async #waitForExit(signal) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), EXIT_TIMEOUT_MS);
    });
    const status = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    if (status !== null) return status;
    process.kill(this.pid, 'SIGKILL');
    await this.exited;
    throw new Error(`vondrel-node did not exit within ${EXIT_TIMEOUT_MS} ms of ${signal}`);
  }

  /** The structured log lines written so far (stderr), parsed. */
  logLines() {
    return this.stderr
      .split('\n')
      .filter((line) => line.startsWith('{'))
      .map((line) => JSON.parse(line));
  }
}

/**
 * Three nodes on ephemeral loopback ports, slots 1 to 3 of one token issuer
 * (each with its metrics on a port of its own), and tokens for any account.
 */
export class NodeTrio {
  // `allowOrigins`: page origins the nodes admit (the page's own fetch).
  static async start({ allowOrigins = [] } = {}) {
    const trio = new NodeTrio();
    trio.dir = await TempDir.create();
    trio.keys = await createSigningKey(trio.dir.path);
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
      tokenKey: this.keys.tokenKey,
      slot: k,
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

  // The account's tokens for the three nodes, as the user enters them.
  token(account) {
    return issueSlotTokens(this.keys.signingKey, account);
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
      { headers: { Authorization: `Bearer ${tokenForSlot(token, k)}` } },
    );
    if (response.status !== 200) throw new Error(`node ${k} answered ${response.status}`);
    return response.json();
  }

  async stop() {
    for (const node of this.nodes) await node.stop();
    await this.dir?.remove();
  }
}
