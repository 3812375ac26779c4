// Processes for the whole-program tests: launching our own, looking at the
// ones they start (/proc), and ending exactly those, by id.
//
// Every process a test starts is ended by that test. A ProcessRef names a
// process by its id *and* its start time, so a reference kept across a long
// wait can never end an unrelated process that later got the same id.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

import { waitFor } from '../wait.mjs';

/** Keep at most this much of a process's output for diagnostics. */
const OUTPUT_LIMIT = 64 * 1024;

// The safety net for a test process that ends before its `after` hooks and
// `finally` blocks have run (an uncaught error, Ctrl-C, a runner's SIGTERM):
// every process still registered here gets SIGTERM, by id, and every
// temporary folder still registered is removed, as the process goes.
const stillRunning = new Set();
const temporaryFolders = new Set();
let safetyNetInstalled = false;

function installSafetyNet() {
  if (safetyNetInstalled) return;
  safetyNetInstalled = true;
  const endEverythingNow = () => {
    for (const running of stillRunning) running.signalNow('SIGTERM');
    for (const folder of temporaryFolders) rmSync(folder, { recursive: true, force: true });
  };
  process.on('exit', endEverythingNow);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      endEverythingNow();
      process.kill(process.pid, signal); // now with the default action
    });
  }
}

function register(running) {
  stillRunning.add(running);
  installSafetyNet();
}

/**
 * Registers a temporary folder to be removed should this test process end
 * early; `forget` it once it has been removed the normal way.
 */
export const temporaryFolder = {
  remember(folder) {
    temporaryFolders.add(folder);
    installSafetyNet();
  },
  forget(folder) {
    temporaryFolders.delete(folder);
  },
};

/** Fields of /proc/<pid>/stat after the command name, or null if there is no such process. */
function statFields(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  // The command name is in parentheses and may itself contain spaces or ")".
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

/** A process identified by id and start time; see the module comment. */
export class ProcessRef {
  /** Refers to the process that has `pid` now; null if there is none. */
  static of(pid) {
    const fields = statFields(pid);
    return fields ? new ProcessRef(pid, fields[19]) : null;
  }

  constructor(pid, startTime) {
    this.pid = pid;
    this.startTime = startTime;
  }

  /** True while the process runs; false once it has exited (a zombie has exited too). */
  alive() {
    const fields = statFields(this.pid);
    return fields !== null && fields[19] === this.startTime && fields[0] !== 'Z';
  }

  /** The resolved path of the process's executable, or null. */
  executable() {
    try {
      return this.alive() ? readlinkSync(`/proc/${this.pid}/exe`) : null;
    } catch {
      return null;
    }
  }

  /** Direct children, as ProcessRefs. */
  children() {
    if (!this.alive()) return [];
    const pids = new Set();
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${this.pid}/task`);
    } catch {
      return [];
    }
    for (const task of tasks) {
      try {
        const list = readFileSync(`/proc/${this.pid}/task/${task}/children`, 'utf8').trim();
        for (const pid of list.split(/\s+/).filter(Boolean)) pids.add(Number(pid));
      } catch {
        // The thread ended while we read.
      }
    }
    return [...pids].map((pid) => ProcessRef.of(pid)).filter(Boolean);
  }

  /** Children, grandchildren and so on. */
  descendants() {
    const found = [];
    for (const child of this.children()) found.push(child, ...child.descendants());
    return found;
  }

  /** Has the process ended by the safety net if this test process ends early; returns this. */
  track() {
    register(this);
    return this;
  }

  /** Sends `signal` at once if the process still runs (no waiting). */
  signalNow(signal) {
    if (!this.alive()) return;
    try {
      process.kill(this.pid, signal);
    } catch {
      // Already gone.
    }
  }

  /** Waits until the process has exited; false if it still runs after `timeoutMs`. */
  async waitForExit(timeoutMs) {
    try {
      await waitFor(() => !this.alive(), { timeoutMs, what: `process ${this.pid} to exit` });
      return true;
    } catch {
      return false;
    }
  }

  /** Ends the process if it still runs: SIGTERM, then SIGKILL after `graceMs`. */
  async end({ graceMs = 5000 } = {}) {
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      if (!this.alive()) break;
      this.signalNow(signal);
      if (await this.waitForExit(graceMs)) break;
    }
    stillRunning.delete(this);
  }

  toString() {
    return `process ${this.pid}`;
  }
}

/**
 * A process this test started itself, with its output kept for diagnostics
 * and its exit status available as a promise.
 */
export class Launched {
  /**
   * Starts `command` with `args`. `extraFds` adds pipes after stderr
   * (stdio index 3 and up); they are available as `this.child.stdio[3...]`.
   * `input`: text written to the process's standard input, which is then
   * closed; with `openInput` the input stays open as `this.child.stdin`
   * (without either, standard input is not connected).
   */
  constructor(
    command,
    args,
    { env = process.env, extraFds = 0, input = null, openInput = false } = {},
  ) {
    this.command = command;
    this.stdout = '';
    this.stderr = '';
    const piped = input !== null || openInput;
    this.child = spawn(command, args, {
      env,
      stdio: [piped ? 'pipe' : 'ignore', 'pipe', 'pipe', ...Array(extraFds).fill('pipe')],
    });
    if (openInput) this.child.stdin.on('error', () => {});
    else if (input !== null) {
      this.child.stdin.on('error', () => {}); // a process that ends before reading
      this.child.stdin.end(input);
    }
    this.pid = this.child.pid;
    const keep = (name) => (chunk) => {
      this[name] = (this[name] + chunk).slice(-OUTPUT_LIMIT);
    };
    this.child.stdout.setEncoding('utf8').on('data', keep('stdout'));
    this.child.stderr.setEncoding('utf8').on('data', keep('stderr'));
    /** Resolves with {code, signal} when the process has exited (or {error} if it could not start). */
    this.exited = new Promise((resolve) => {
      this.child.once('error', (error) => resolve({ code: null, signal: null, error }));
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exitStatus = null;
    register(this);
    this.exited.then((status) => {
      this.exitStatus = status;
      stillRunning.delete(this);
    });
  }

  /** Sends `signal` at once if the process still runs (no waiting). */
  signalNow(signal) {
    if (this.running()) this.child.kill(signal);
  }

  /** True until the process has exited. */
  running() {
    return this.exitStatus === null;
  }

  /** The process as a ProcessRef (for its children), or null once it has exited. */
  ref() {
    return this.running() && this.pid ? ProcessRef.of(this.pid) : null;
  }

  /** Waits for the exit status; null if the process still runs after `timeoutMs`. */
  async waitForExit(timeoutMs) {
    const timer = delay(timeoutMs, null, { ref: false });
    return Promise.race([this.exited, timer]);
  }

  /**
   * Ends the process if it still runs (SIGTERM, then SIGKILL after `graceMs`),
   * then whatever it had started and left running, and returns its exit status.
   */
  async end({ graceMs = 5000 } = {}) {
    const helpers = this.ref()?.descendants() ?? [];
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      if (!this.running()) break;
      this.child.kill(signal);
      if (await this.waitForExit(graceMs)) break;
    }
    for (const helper of helpers) await helper.end({ graceMs });
    return this.exited;
  }

  /** The last lines of the process's output, for failure messages. */
  describe() {
    const tail = (text) => text.trim().split('\n').slice(-20).join('\n');
    return `${this.command} (pid ${this.pid})\n--- stdout ---\n${tail(this.stdout)}\n--- stderr ---\n${tail(this.stderr)}`;
  }
}
