#!/usr/bin/env node
// Start-up time and memory of the desktop program, side by side with Debian's
// Chromium in app mode showing the same page from the same files: what a
// desktop client built on a bundled browser costs.
//
// Everything runs on a private X display (Xvfb + openbox + xcompmgr) with a
// private session bus and private HOME/XDG folders under one temporary folder,
// removed at the end. Every process started here is stopped here, by its id.
// See bench/README.md for the method and for reading the output.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  appModeArgs,
  devToolsPort,
  DevTools,
  pageTarget,
  requireWebSocket,
} from '../../testkit/browser/app-mode.mjs';
import { LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import {
  descendants,
  footprintKb,
  killAll,
  processesNaming,
  treePss,
} from '../../testkit/process-memory.mjs';
import { spread, summary as stats } from '../../testkit/statistics.mjs';
import { waitFor } from '../../testkit/wait.mjs';

// The DevTools client needs the WebSocket class.
requireWebSocket();

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');

// ---------------------------------------------------------------- options --

const USAGE =
  'usage: run.mjs [--runs N] [--cold-runs N] [--settle-ms MS] [--only ours|both]\n' +
  '               [--label NAME] [--out DIR] [--hub-dir DIR] [--www DIR]\n' +
  '               [--chromium PATH] [--no-screenshots]';

// Bounded whatever is asked: at most 20 rounds of each kind.
const OPTIONS = {
  'hub-dir': { type: 'path', default: path.join(repoRoot, 'build/host') },
  www: { type: 'path', default: path.join(repoRoot, 'build/www') },
  out: { type: 'path', default: path.join(repoRoot, 'build/bench-results') },
  chromium: { type: 'string', default: '/usr/bin/chromium' },
  runs: { type: 'integer', default: 5, min: 0, max: 20 }, // measured rounds with warm profiles
  'cold-runs': { type: 'integer', default: 3, min: 0, max: 20 }, // measured rounds with fresh profiles
  // wait after the page has loaded before reading memory
  'settle-ms': { type: 'number', default: 3000, min: 0, max: 30000 },
  // 'ours' skips the browser (for trying host settings)
  only: { type: 'choice', default: 'both', choices: ['both', 'ours'] },
  label: LABEL_OPTION,
  'no-screenshots': { type: 'boolean', key: 'noScreenshots' },
};

function parseCommandLine(argv) {
  const options = parseOptions(argv, { usage: USAGE, options: OPTIONS });
  return { ...options, screenshots: !options.noScreenshots };
}

// ------------------------------------------------------------- processes --

const running = new Set(); // every child started here that has not exited yet

// Starts a child in a process group of its own, so that it and whatever it
// starts can be stopped together by that group's id.
function start(command, args, { env, stdio = ['ignore', 'ignore', 'ignore'], cwd } = {}) {
  const child = spawn(command, args, { env, stdio, cwd, detached: true });
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ error }));
  });
  running.add(child);
  child.exited.then(() => running.delete(child));
  return child;
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // the group is gone
  }
}

// Stops a child started by start() and everything it started: SIGTERM to its
// group, SIGKILL after a grace period, then SIGKILL to any descendant that
// left the group.
async function stop(child, graceMs = 3000) {
  if (!child || !child.pid) return;
  const family = descendants(child.pid);
  signalGroup(child, 'SIGTERM');
  const outcome = await Promise.race([child.exited, sleep(graceMs).then(() => 'timeout')]);
  // Whatever of the group outlived its leader (services a bus started, say).
  signalGroup(child, 'SIGKILL');
  if (outcome === 'timeout') await Promise.race([child.exited, sleep(graceMs)]);
  for (const pid of family) {
    if (pid === child.pid) continue;
    try {
      process.kill(pid, 0);
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Resolves with the first line of `stream` that matches `pattern`.
function waitForLine(stream, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => {
      lines.close();
      reject(new Error(`timed out waiting for ${what}`));
    }, timeoutMs);
    lines.on('line', (line) => {
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
        lines.close();
      }
    });
    lines.on('close', () => {
      clearTimeout(timer);
      reject(new Error(`stream ended while waiting for ${what}`));
    });
  });
}

// testkit's waitFor with this file's argument order.
function waitUntil(condition, timeoutMs, what, intervalMs = 50) {
  return waitFor(condition, { timeoutMs, what, intervalMs });
}

// ------------------------------------------------------------- the display --

class Desktop {
  constructor(workDir) {
    this.workDir = workDir;
    this.children = [];
  }

  async open() {
    const xvfb = start(
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
    );
    this.children.push(xvfb);
    const [, number] = await waitForLine(xvfb.stdio[3], /^(\d+)$/, 15000, 'Xvfb display number');
    this.display = `:${number}`;

    const home = this.makeHome('desktop');
    const dbus = start(
      'dbus-daemon',
      ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { env: this.env(home), stdio: ['ignore', 'pipe', 'ignore'] },
    );
    this.children.push(dbus);
    [this.busAddress] = await waitForLine(dbus.stdout, /^\S+$/, 10000, 'session bus address');

    this.children.push(start('openbox', ['--sm-disable'], { env: this.env(home) }));
    await waitUntil(
      () =>
        spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], {
          env: this.env(home),
          encoding: 'utf8',
        }).stdout.includes('window id'),
      15000,
      'openbox',
    );
    this.children.push(start('xcompmgr', [], { env: this.env(home) }));
    await sleep(300);
  }

  // A fresh private HOME with its XDG folders.
  makeHome(name) {
    const home = fs.mkdtempSync(path.join(this.workDir, `${name}-`));
    for (const dir of ['.config', '.local/share', '.cache', 'runtime']) {
      fs.mkdirSync(path.join(home, dir), { recursive: true, mode: 0o700 });
    }
    return home;
  }

  env(home) {
    return {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: this.display ?? '',
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_RUNTIME_DIR: path.join(home, 'runtime'),
      ...(this.busAddress ? { DBUS_SESSION_BUS_ADDRESS: this.busAddress } : {}),
    };
  }

  async close() {
    for (const child of this.children.reverse()) await stop(child);
  }
}

// ------------------------------------------------------ observing the window --

class WindowWatch {
  constructor(desktop, home) {
    this.child = start('python3', [path.join(here, 'window_watch.py')], {
      env: desktop.env(home),
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
  }

  line(prefix, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.find((l) => l.startsWith(prefix));
        if (found !== undefined) {
          clearTimeout(timer);
          resolve(found.slice(prefix.length).trim());
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => reject(new Error(`window watch: no "${prefix}"`)), timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async finish() {
    this.child.stdin.end('stop\n');
    try {
      return JSON.parse(await this.line('result ', 5000));
    } finally {
      await stop(this.child, 1000);
    }
  }
}

// ------------------------------------------------- reading the page's clock --

// Evaluated in the page by both drivers; returns JSON text.
const pageTimingsExpression = `(() => {
  const nav = performance.getEntriesByType('navigation')[0];
  const paint = {};
  for (const entry of performance.getEntriesByType('paint')) paint[entry.name] = entry.startTime;
  return JSON.stringify({
    url: location.href,
    readyState: document.readyState,
    timeOrigin: performance.timeOrigin,
    clockSkewMs: Date.now() - (performance.timeOrigin + performance.now()),
    domContentLoaded: nav ? nav.domContentLoadedEventStart : null,
    loadEventEnd: nav ? nav.loadEventEnd : null,
    firstPaint: paint['first-paint'] ?? null,
    firstContentfulPaint: paint['first-contentful-paint'] ?? null,
  });
})()`;

function pageIsReady(timings, sinceMs) {
  if (!timings || timings.readyState !== 'complete' || !(timings.loadEventEnd > 0)) return false;
  // A page that never reports a paint is still done after a while.
  return timings.firstContentfulPaint !== null || Date.now() - sinceMs > 10000;
}

// Milliseconds from `launchMs` to each of the page's marks.
function sinceLaunch(timings, launchMs) {
  const at = (mark) =>
    mark === null || mark === undefined ? null : timings.timeOrigin + mark - launchMs;
  return {
    navigationStart: timings.timeOrigin - launchMs,
    domContentLoaded: at(timings.domContentLoaded),
    firstPaint: at(timings.firstPaint),
    firstContentfulPaint: at(timings.firstContentfulPaint),
    loadEventEnd: at(timings.loadEventEnd),
  };
}

// One DevTools call on a page target's socket.
async function devToolsEvaluate(webSocketUrl, expression) {
  const devTools = await DevTools.connect(webSocketUrl);
  try {
    return await devTools.evaluate(expression, { timeoutMs: 10000 });
  } finally {
    devTools.close();
  }
}

// --------------------------------------------------------------- launches --

// The programs under test. prepare() does what must happen before the clock
// starts and returns a launch with begin() (start the program, return once
// its process tree is known), readTimings() for instrumented launches, and
// end(). `root` is the pid whose process tree is measured.
function subjects(options, desktop, pageUrl) {
  const ours = {
    name: 'ours',
    async prepare(mode, home, log) {
      const env = desktop.env(home);
      if (mode === 'plain') {
        return {
          async begin() {
            this.child = start(path.join(options.hubDir, 'vondrel-hub'), [], {
              env,
              stdio: ['ignore', log, log],
            });
            this.root = this.child.pid;
          },
          end() {
            return stop(this.child);
          },
        };
      }
      // Through WebKitWebDriver (testkit's client): the driver starts the test
      // variant of the program and the session then reads its page. The driver
      // is started before the clock and is not part of the measured tree.
      const driver = await startWebDriver(env);
      return {
        async begin() {
          this.session = await driver.newSession(
            path.join(options.hubDir, 'vondrel-hub-webdriver'),
            ['--automation'],
          );
          this.root = this.session.program.pid;
        },
        async readTimings() {
          return JSON.parse(await this.session.executeScript(`return ${pageTimingsExpression};`));
        },
        // Deletes the session, ends the driver and what it started.
        end() {
          return driver.stop();
        },
      };
    },
  };

  const chromium = {
    name: 'chromium',
    async prepare(mode, home, log) {
      const profile = path.join(home, 'chromium-profile');
      const portFile = path.join(profile, 'DevToolsActivePort');
      fs.rmSync(portFile, { force: true });
      const args = appModeArgs(pageUrl, profile, { devTools: mode === 'instrumented' });
      return {
        async begin() {
          this.child = start(options.chromium, args, {
            env: desktop.env(home),
            stdio: ['ignore', log, log],
          });
          this.root = this.child.pid; // the wrapper script execs the browser
          if (mode !== 'instrumented') return;
          const port = await devToolsPort(profile);
          this.target = await pageTarget(port, pageUrl);
        },
        // The crash handlers detach from the browser's tree but are part of
        // what it costs; they name the profile on their command lines.
        others() {
          return processesNaming(profile);
        },
        async readTimings() {
          return JSON.parse(
            await devToolsEvaluate(this.target.webSocketDebuggerUrl, pageTimingsExpression),
          );
        },
        async end() {
          await stop(this.child, 5000);
          await sleep(200);
          killAll(processesNaming(profile));
        },
      };
    },
  };
  return options.only === 'ours' ? [ours] : [ours, chromium];
}

// One launch of one program: start the window watch, take the clock, start
// the program, wait for its page (plain: content in the window; instrumented:
// the page's own load and paint marks), let it settle, read the memory.
async function measure(subject, mode, home, desktop, options, { screenshot } = {}) {
  const log = fs.openSync(path.join(home, `${subject.name}-${mode}.log`), 'a');
  const watch = new WindowWatch(desktop, home);
  let launch;
  try {
    await watch.line('ready', 10000);
    launch = await subject.prepare(mode, home, log);
    const launchMs = Date.now();
    await launch.begin();

    const record = { app: subject.name, mode, launchMs };
    if (mode === 'plain') {
      const exited = launch.child.exited.then((how) => {
        throw new Error(`the program ended before showing its page (${JSON.stringify(how)})`);
      });
      await Promise.race([watch.line('painted', 30000), exited]);
    } else {
      const since = Date.now();
      const timings = await waitUntil(
        async () => {
          const t = await launch.readTimings().catch(() => null);
          return pageIsReady(t, since) ? t : null;
        },
        30000,
        'page load',
        100,
      );
      record.page = {
        ...sinceLaunch(timings, launchMs),
        clockSkewMs: timings.clockSkewMs,
        url: timings.url,
      };
    }
    await sleep(options.settleMs);
    const pss = treePss(launch.root, launch.others ? launch.others() : []);
    record.pssKb = pss.pssKb;
    record.footprintKb = footprintKb(pss.processes.map((p) => p.pid));
    record.processes = pss.processes;
    if (screenshot) {
      spawnSync('import', ['-window', 'root', screenshot], { env: desktop.env(home) });
      record.screenshot = screenshot;
    }
    const seen = await watch.finish();
    const rel = (t) => (t === null ? null : t - launchMs);
    record.window = {
      mapped: rel(seen.mapped_ms),
      firstContent: rel(seen.first_content_ms),
      settled: rel(seen.settled_ms),
      frames: seen.frames,
      meanFrameIntervalMs: seen.mean_frame_interval_ms,
    };
    return record;
  } finally {
    await stop(watch.child, 1000);
    if (launch) await launch.end();
    fs.closeSync(log);
  }
}

// ---------------------------------------------------------------- figures --

const metrics = [
  // [key, label, unit, mode, pick]
  ['window.mapped', 'window mapped', 'ms', 'plain', (r) => r.window.mapped],
  ['window.firstContent', 'first content in window', 'ms', 'plain', (r) => r.window.firstContent],
  ['window.settled', 'window content settled', 'ms', 'plain', (r) => r.window.settled],
  ['pss', 'PSS, whole process tree', 'MB', 'plain', (r) => r.pssKb / 1024],
  [
    'footprint',
    'resident, each page once',
    'MB',
    'plain',
    (r) => (r.footprintKb ? r.footprintKb / 1024 : null),
  ],
  ['page.navigationStart', 'navigation start', 'ms', 'instrumented', (r) => r.page.navigationStart],
  [
    'page.domContentLoaded',
    'DOMContentLoaded',
    'ms',
    'instrumented',
    (r) => r.page.domContentLoaded,
  ],
  ['page.firstPaint', 'first paint', 'ms', 'instrumented', (r) => r.page.firstPaint],
  [
    'page.firstContentfulPaint',
    'first contentful paint',
    'ms',
    'instrumented',
    (r) => r.page.firstContentfulPaint,
  ],
  ['page.loadEventEnd', 'load event end', 'ms', 'instrumented', (r) => r.page.loadEventEnd],
  [
    'window.firstContent',
    'first content in window',
    'ms',
    'instrumented',
    (r) => r.window.firstContent,
  ],
  ['pss', 'PSS, whole process tree', 'MB', 'instrumented', (r) => r.pssKb / 1024],
  [
    'footprint',
    'resident, each page once',
    'MB',
    'instrumented',
    (r) => (r.footprintKb ? r.footprintKb / 1024 : null),
  ],
];

function summarise(records, apps) {
  const summary = {};
  for (const profile of ['warm', 'cold']) {
    for (const mode of ['plain', 'instrumented']) {
      for (const [key, , , metricMode, pick] of metrics) {
        if (metricMode !== mode) continue;
        for (const app of apps) {
          const values = records
            .filter((r) => r.profile === profile && r.mode === mode && r.app === app)
            .map((r) => {
              try {
                return pick(r);
              } catch {
                return null;
              }
            });
          const s = stats(values);
          if (s)
            ((summary[profile] ??= {})[mode] ??= {})[key] = {
              ...summary[profile][mode][key],
              [app]: s,
            };
        }
      }
    }
  }
  return summary;
}

function ratio(summary, profile, mode, key) {
  const entry = summary[profile]?.[mode]?.[key];
  if (!entry?.ours || !entry?.chromium || !entry.chromium.median) return null;
  return entry.ours.median / entry.chromium.median;
}

function formatTable(summary, apps, options) {
  const lines = [];
  const fmt = (s, unit) => spread(s, unit === 'MB' ? 1 : 0);
  const headings = {
    warm: `warm profile, ${options.runs} rounds`,
    cold: `fresh profile every launch, ${options.coldRuns} rounds`,
  };
  const modeNames = {
    plain: 'plain launch',
    instrumented: 'launched by WebKitWebDriver / with DevTools port',
  };
  const width = [44, 30, 30, 14];
  const row = (cells) =>
    cells
      .map((c, i) => String(c).padEnd(width[i]))
      .join('')
      .trimEnd();
  lines.push(
    row([
      'metric (from launch)',
      'ours  median [min–max]',
      apps.includes('chromium') ? 'chromium  median [min–max]' : '',
      apps.includes('chromium') ? 'ours/chromium' : '',
    ]),
  );
  for (const profile of ['warm', 'cold']) {
    if (!summary[profile]) continue;
    for (const mode of ['plain', 'instrumented']) {
      if (!summary[profile][mode]) continue;
      lines.push('', `${modeNames[mode]}, ${headings[profile]}`);
      for (const [key, label, unit, metricMode] of metrics) {
        if (metricMode !== mode || !summary[profile][mode][key]) continue;
        const entry = summary[profile][mode][key];
        const r = ratio(summary, profile, mode, key);
        lines.push(
          row([
            `  ${label} (${unit})`,
            fmt(entry.ours, unit),
            apps.includes('chromium') ? fmt(entry.chromium, unit) : '',
            r === null ? '' : r.toFixed(2),
          ]),
        );
      }
    }
  }
  return lines.join('\n');
}

// ------------------------------------------------------------------- main --

async function main() {
  const options = parseCommandLine(process.argv.slice(2));
  for (const file of ['vondrel-hub', 'vondrel-hub-webdriver']) {
    if (!fs.existsSync(path.join(options.hubDir, file)))
      throw new Error(`${file} not found in ${options.hubDir}: build first`);
  }
  if (!fs.existsSync(path.join(options.www, 'index.html')))
    throw new Error(`no index.html in ${options.www}`);
  fs.mkdirSync(options.out, { recursive: true });
  const stem = `startup_memory${options.label ? `-${options.label}` : ''}`;

  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-bench-'));
  const desktop = new Desktop(workDir);
  let server;
  const records = [];
  try {
    await desktop.open();
    const serverHome = desktop.makeHome('server');
    server = start(process.execPath, [path.join(here, 'static_server.mjs'), options.www], {
      env: desktop.env(serverHome),
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const [, port] = await waitForLine(server.stdout, /^port (\d+)$/, 10000, 'static server');
    const pageUrl = `http://127.0.0.1:${port}/`;
    const programs = subjects(options, desktop, pageUrl);
    const apps = programs.map((p) => p.name);
    console.log(
      `display ${desktop.display}, page for the browser at ${pageUrl}, settle ${options.settleMs} ms`,
    );

    const progress = (r, profile, round) => {
      if (!r) return;
      const w = r.window;
      const page = r.page
        ? ` dcl ${r.page.domContentLoaded?.toFixed(0)} fcp ${r.page.firstContentfulPaint?.toFixed(0)}`
        : '';
      console.log(
        `  ${profile} #${round} ${r.app.padEnd(8)} ${r.mode.padEnd(12)} mapped ${w.mapped?.toFixed(0)} ` +
          `content ${w.firstContent?.toFixed(0)} settled ${w.settled?.toFixed(0)}${page} pss ${(r.pssKb / 1024).toFixed(1)} MB resident ${r.footprintKb ? (r.footprintKb / 1024).toFixed(1) : '—'} MB`,
      );
    };

    // One launch; a launch that fails is reported and recorded, and the run
    // goes on with the next.
    const failures = [];
    const launchOnce = async (program, mode, home, profile, round, extra) => {
      try {
        const r = await measure(program, mode, home, desktop, options, extra);
        progress(r, profile, round);
        return r;
      } catch (error) {
        console.log(
          `  ${profile} #${round} ${program.name.padEnd(8)} ${mode.padEnd(12)} FAILED: ${error.message}`,
        );
        failures.push({ app: program.name, mode, profile, round, error: error.message });
        return null;
      }
    };

    // Warm profiles: one private HOME per program for all its launches; the
    // first launch of each fills the caches and is not counted.
    const warmHomes = Object.fromEntries(apps.map((a) => [a, desktop.makeHome(`warm-${a}`)]));
    if (options.runs > 0) {
      console.log('warm-up');
      for (const program of programs)
        await launchOnce(program, 'plain', warmHomes[program.name], 'warm-up', 0);
    }
    // Alternating order, round by round, so that drift in the machine's load
    // falls on both sides.
    for (let round = 1; round <= options.runs; ++round) {
      const order = round % 2 ? programs : [...programs].reverse();
      for (const mode of ['plain', 'instrumented']) {
        for (const program of order) {
          const screenshot =
            options.screenshots && round === 1 && mode === 'plain'
              ? path.join(options.out, `${stem}-${program.name}.png`)
              : undefined;
          const r = await launchOnce(program, mode, warmHomes[program.name], 'warm', round, {
            screenshot,
          });
          if (r) records.push({ ...r, profile: 'warm', round });
        }
      }
    }
    for (let round = 1; round <= options.coldRuns; ++round) {
      const order = round % 2 ? programs : [...programs].reverse();
      for (const program of order) {
        const home = desktop.makeHome(`cold-${program.name}`);
        const r = await launchOnce(program, 'plain', home, 'cold', round);
        if (r) records.push({ ...r, profile: 'cold', round });
        fs.rmSync(home, { recursive: true, force: true });
      }
    }

    const summary = summarise(records, apps);
    const ratios = apps.includes('chromium')
      ? {
          domContentLoaded: ratio(summary, 'warm', 'instrumented', 'page.domContentLoaded'),
          firstContentfulPaint: ratio(summary, 'warm', 'instrumented', 'page.firstContentfulPaint'),
          pss: ratio(summary, 'warm', 'plain', 'pss'),
          footprint: ratio(summary, 'warm', 'plain', 'footprint'),
          windowFirstContent: ratio(summary, 'warm', 'plain', 'window.firstContent'),
          coldWindowFirstContent: ratio(summary, 'cold', 'plain', 'window.firstContent'),
          coldPss: ratio(summary, 'cold', 'plain', 'pss'),
          coldFootprint: ratio(summary, 'cold', 'plain', 'footprint'),
        }
      : null;
    let table = formatTable(summary, apps, options);
    if (ratios) {
      const f = (x) => (x === null ? '—' : x.toFixed(2));
      table +=
        `\n\nours/chromium (medians, warm): DOMContentLoaded ${f(ratios.domContentLoaded)}, ` +
        `first contentful paint ${f(ratios.firstContentfulPaint)}, PSS ${f(ratios.pss)}, ` +
        `resident pages ${f(ratios.footprint)}, first content in window ${f(ratios.windowFirstContent)}`;
    }
    if (failures.length)
      table += `\n\n${failures.length} launch(es) failed; see "failures" in the JSON.`;
    console.log('\n' + table);
    const result = {
      benchmark: 'startup_memory',
      label: options.label || null,
      date: new Date().toISOString(),
      machine: {
        cpus: os.cpus().length,
        cpuModel: os.cpus()[0]?.model,
        memoryMb: Math.round(os.totalmem() / 2 ** 20),
        kernel: os.release(),
      },
      versions: {
        chromium: spawnSync(options.chromium, ['--version'], { encoding: 'utf8' }).stdout.trim(),
        webkitgtk:
          spawnSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], {
            encoding: 'utf8',
          }).stdout.trim() || null,
      },
      options: {
        runs: options.runs,
        coldRuns: options.coldRuns,
        settleMs: options.settleMs,
        only: options.only,
      },
      ratios,
      summary,
      failures,
      records,
    };
    const jsonPath = path.join(options.out, `${stem}.json`);
    fs.writeFileSync(jsonPath, JSON.stringify(result, null, 2) + '\n');
    fs.writeFileSync(path.join(options.out, `${stem}.txt`), table + '\n');
    console.log(`\nresults: ${jsonPath}`);
    // Figures missing for a headline ratio make the run a failure.
    if (!records.length || (ratios && [ratios.domContentLoaded, ratios.pss].includes(null)))
      process.exitCode = 1;
  } finally {
    if (server) await stop(server);
    await desktop.close();
    for (const child of running) await stop(child);
    killAll(processesNaming(workDir));
    fs.rmSync(workDir, { recursive: true, force: true });
  }
}

process.on('SIGINT', () => {
  for (const child of running) signalGroup(child, 'SIGKILL');
  process.exit(130);
});

main().catch((error) => {
  console.error(`bench-startup-memory: ${error.stack ?? error}`);
  process.exitCode = 1;
});
