// Debian's Chromium in app mode (its own window, as a desktop program), as
// the benchmarks start it beside ours, and a DevTools client for its page.
//
//   requireWebSocket();     // first thing: Node 20 keeps WebSocket behind a flag
//   const args = appModeArgs(url, profile, { devTools: true });
//   ... start options.chromium with args ...
//   const port = await devToolsPort(profile);
//   const target = await pageTarget(port, url);
//   const devTools = await DevTools.connect(target.webSocketDebuggerUrl);
//   await devTools.evaluate('document.readyState');
//   devTools.close();

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor } from '../wait.mjs';

/**
 * The DevTools client needs the WebSocket class, behind a flag in Node 20:
 * without it, runs this script again with the flag and exits with its status.
 */
export function requireWebSocket() {
  if (typeof WebSocket !== 'undefined') return;
  const rerun = spawnSync(
    process.execPath,
    ['--experimental-websocket', ...process.argv.slice(1)],
    { stdio: 'inherit' },
  );
  process.exit(rerun.status ?? 1);
}

/** Chromium's command line showing `url` in app mode with the profile folder `profile`. */
export function appModeArgs(url, profile, { devTools = false } = {}) {
  return [
    `--app=${url}`,
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    `--user-data-dir=${profile}`,
    '--window-size=1000,700',
    // Keeps the "unsupported command-line flag" bar (for --no-sandbox)
    // from pushing the page down after it has painted.
    '--test-type',
    // Keeps passwords in the profile: with a session bus, the default store
    // starts the desktop's keyring, which asks for a new keyring's password
    // in a dialog of its own and holds the browser's start until answered.
    '--password-store=basic',
    ...(devTools ? ['--remote-debugging-port=0'] : []),
  ];
}

/** The DevTools port Chromium started with `--remote-debugging-port=0` wrote into `profile`. */
export function devToolsPort(profile, { timeoutMs = 20000, intervalMs = 20 } = {}) {
  const portFile = path.join(profile, 'DevToolsActivePort');
  return waitFor(() => Number(fs.readFileSync(portFile, 'utf8').split('\n')[0]) || null, {
    timeoutMs,
    intervalMs,
    what: "Chromium's DevToolsActivePort",
  });
}

/** The page target at `port` whose URL starts with `urlPrefix`. */
export function pageTarget(port, urlPrefix, { timeoutMs = 20000, intervalMs = 20 } = {}) {
  return waitFor(
    async () => {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      return targets.find((t) => t.type === 'page' && t.url.startsWith(urlPrefix)) ?? null;
    },
    { timeoutMs, intervalMs, what: "Chromium's page target" },
  );
}

/** One DevTools page session: Runtime.evaluate, promises awaited, values returned. */
export class DevTools {
  static connect(url, { timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      const timer = setTimeout(() => {
        socket.close();
        reject(new Error(`DevTools: no connection in ${timeoutMs} ms`));
      }, timeoutMs);
      socket.onopen = () => {
        clearTimeout(timer);
        resolve(new DevTools(socket));
      };
      socket.onerror = () => {
        clearTimeout(timer);
        reject(new Error('DevTools socket error'));
      };
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.pending = new Map();
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      waiter(message);
    };
  }

  /** The value of `expression` in the page; throws with the page's exception. */
  async evaluate(expression, { timeoutMs = 60000 } = {}) {
    const id = this.next++;
    let timer;
    const answer = new Promise((resolve, reject) => {
      this.pending.set(id, resolve);
      timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`DevTools Runtime.evaluate did not finish within ${timeoutMs} ms`));
      }, timeoutMs);
    });
    this.socket.send(
      JSON.stringify({
        id,
        method: 'Runtime.evaluate',
        params: { expression, returnByValue: true, awaitPromise: true },
      }),
    );
    const message = await answer.finally(() => clearTimeout(timer));
    if (message.error || message.result.exceptionDetails) {
      throw new Error(
        `DevTools: ${JSON.stringify(message.error ?? message.result.exceptionDetails)}`,
      );
    }
    return message.result.result.value;
  }

  close() {
    this.socket.close();
  }
}
