#!/usr/bin/env node
// One Argon2id hash with the system's parameters (t = 2, m = 32 MiB, p = 1,
// 64 bytes), in the program's web view (WebKit) and in Debian's Chromium,
// against native libargon2 in the same run.
//
// For each web engine three figures are reported for the build the page
// picks (`argon2.build`: the SIMD one where the engine runs it):
//   cold   the first call of a fresh Argon2 instance: compiling the module,
//          first touch of its 32 MiB, the engine's unoptimised first run;
//   unlock the first hash the user pays for in the real page, a few seconds
//          after it loaded (the page has warmed the module up while idle);
//   warm   the median of further calls.
// and the warm figure of each build on its own (`argon2.withBuild`), measured
// in the same page after the others, the builds taking turns.
// Native libargon2 takes turns with the page: before each warm round one
// native hash (the third of a fresh process, its memory reused), so a busy
// moment of the shared machine falls on both sides alike. An engine's ratios
// are against the median of the native hashes taken in turn with it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS } from '../../testkit/browser/browser.mjs';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { median } from '../../testkit/statistics.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const build = path.join(repoRoot, 'build');
const options = {
  reference: process.env.ARGON2_REFERENCE ?? path.join(build, 'tests/argon2_reference'),
  hub: process.env.VONDREL_HUB_WEBDRIVER ?? path.join(build, 'host/vondrel-hub-webdriver'),
  www: process.env.VONDREL_WWW ?? path.join(build, 'www'),
  out: process.env.VONDREL_BENCH_RESULTS ?? path.join(build, 'bench-results'),
  coldRuns: 3,
  warmRuns: 7,
  idleMs: 4000,
};

const PASSWORD = 'correct horse battery staple';
// The page warms its Argon2 module up once the unlock card has a token: a
// token in the start address (another path than the first load's, so the
// desktop program loads the page anew).
const START_WITH_TOKEN = 'index.html#token=bench-token-0123456789';
const SALT = 'Dorevazi_Lockbox_Seed_Mix1';

// The system's parameters, handed to the page functions with the password.
const HASH = { time: 2, mem: 32768, hashLen: 64, parallelism: 1, type: 2 };

// Run in the page (serialised to text). A fresh instance of the Argon2 script
// is made from its source, so the page's own `argon2` stays untouched and the
// cold figure is a real first call.
const coldCall = async ([source, password, salt, params]) => {
  const scope = {};
  new Function('self', source)(scope);
  const start = performance.now();
  await scope.argon2.hash({ pass: password, salt, ...params });
  return performance.now() - start;
};
// One hash with the page's `argon2`, or with its own instance of a build
// (kept on the page for the later calls); resolves to its milliseconds.
const pageCall = async ([build, password, salt, params]) => {
  let hasher = argon2;
  if (build !== null) {
    self.argon2BenchBuilds ??= {};
    hasher = self.argon2BenchBuilds[build] ??= argon2.withBuild(build);
  }
  const start = performance.now();
  await hasher.hash({ pass: password, salt, ...params });
  return performance.now() - start;
};

const BUILDS = ['simd', 'plain'];

// The unlock, then warm rounds each led by a native hash; then a few untimed
// calls of each build (its own new module: the engine compiles and tiers it
// up afresh), and rounds in which the builds take turns.
const WARM_UP_CALLS = 3;
async function pageFigures(evaluate) {
  const call = (build) => evaluate(pageCall, [build, PASSWORD, SALT, HASH]);
  const unlock = await call(null);
  const warm = [];
  const native = [];
  for (let i = 0; i < options.warmRuns; i++) {
    native.push(nativeHash().warm);
    warm.push(await call(null));
  }
  const byBuild = Object.fromEntries(BUILDS.map((build) => [build, []]));
  for (const build of BUILDS) for (let i = 0; i < WARM_UP_CALLS; i++) await call(build);
  for (let i = 0; i < options.warmRuns; i++) {
    native.push(nativeHash().warm);
    for (const build of BUILDS) byBuild[build].push(await call(build));
  }
  const build = await evaluate(async () => argon2.build, []);
  return { build, unlock, warm, byBuild, native };
}

function summarise(cold, figures) {
  const warmByBuild = {};
  for (const [build, times] of Object.entries(figures.byBuild)) warmByBuild[build] = median(times);
  return {
    build: figures.build,
    cold: median(cold),
    coldRuns: cold,
    unlock: figures.unlock,
    warm: median(figures.warm),
    warmByBuild,
    nativeWarm: median(figures.native),
    nativeRuns: figures.native,
  };
}

// Three hashes in a fresh native process: the first pays the first touch of
// its memory, the third is warm.
const nativeFirsts = [];
function nativeHash() {
  const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
  const output = execFileSync(options.reference, ['--repeat', '3', hex(PASSWORD), hex(SALT)], {
    encoding: 'utf8',
  });
  const times = output.trim().split('\n').map(Number);
  nativeFirsts.push(times[0]);
  return { first: times[0], warm: times[2] };
}

async function chromiumTimes(source) {
  const server = await serveFolder(options.www);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  try {
    const context = await browser.newContext();
    const cold = [];
    for (let i = 0; i < options.coldRuns; i++) {
      const page = await context.newPage();
      await page.goto(`${server.origin}/inspector.html`); // no Argon2 script, no policy
      cold.push(await page.evaluate(coldCall, [source, PASSWORD, SALT, HASH]));
      await page.close();
    }
    const page = await context.newPage();
    await page.goto(`${server.origin}/${START_WITH_TOKEN}`);
    await sleep(options.idleMs);
    return summarise(cold, await pageFigures((fn, args) => page.evaluate(fn, args)));
  } finally {
    await browser.close();
    await server.close();
  }
}

async function webkitTimes(source) {
  const display = await startDisplay();
  const driver = await startWebDriver(display.env);
  const asyncScript = (fn) => `const done = arguments[arguments.length - 1];
    (${fn.toString()})(Array.prototype.slice.call(arguments, 0, -1)).then(done, (e) => done({ error: String(e) }));`;
  try {
    const cold = [];
    for (let i = 0; i < options.coldRuns; i++) {
      const session = await driver.newSession(options.hub, ['--automation']);
      await session.waitForPageLoad();
      // The inspector page carries no policy of its own, so the script's
      // source may be evaluated there.
      await session.command('POST', '/url', { url: 'vondrel://localhost/inspector.html' });
      cold.push(
        await session.executeAsyncScript(asyncScript(coldCall), [source, PASSWORD, SALT, HASH]),
      );
      await session.delete();
    }
    const session = await driver.newSession(options.hub, ['--automation']);
    await session.waitForPageLoad();
    await session.command('POST', '/url', { url: `vondrel://localhost/${START_WITH_TOKEN}` });
    await sleep(options.idleMs);
    const figures = await pageFigures((fn, args) =>
      session.executeAsyncScript(asyncScript(fn), args),
    );
    await session.delete();
    return summarise(cold, figures);
  } finally {
    await driver.stop();
    await display.stop();
  }
}

const source = fs.readFileSync(path.join(options.www, 'js/argon2.js'), 'utf8');
const webkit = await webkitTimes(source);
const chromiumResult = await chromiumTimes(source);
const native = {
  first: median(nativeFirsts),
  warm: median([...webkit.nativeRuns, ...chromiumResult.nativeRuns]),
};

const ratioTo = (engine) => (value) => Number((value / engine.nativeWarm).toFixed(2));
const engineRatios = (engine) => {
  const ratio = ratioTo(engine);
  return {
    cold: ratio(engine.cold),
    unlock: ratio(engine.unlock),
    warm: ratio(engine.warm),
    warmByBuild: Object.fromEntries(
      Object.entries(engine.warmByBuild).map(([build, ms]) => [build, ratio(ms)]),
    ),
  };
};
const result = {
  date: new Date().toISOString(),
  parameters: {
    type: 'Argon2id',
    version: 19,
    time: 2,
    memKiB: 32768,
    parallelism: 1,
    hashLen: 64,
  },
  nativeMs: native,
  webkitMs: webkit,
  chromiumMs: chromiumResult,
  ratiosToNativeWarm: {
    webkit: engineRatios(webkit),
    chromium: engineRatios(chromiumResult),
  },
};
fs.mkdirSync(options.out, { recursive: true });
const file = path.join(options.out, 'argon2.json');
fs.writeFileSync(file, JSON.stringify(result, null, 2) + '\n');

const row = (name, t, r) =>
  `${name.padEnd(31)}${t.cold.toFixed(1).padStart(9)}${t.unlock.toFixed(1).padStart(9)}${t.warm.toFixed(1).padStart(9)}` +
  `   ×${r.cold} / ×${r.unlock} / ×${r.warm}`;
console.log(
  'Argon2id t=2 m=32MiB p=1, 64 bytes (ms; ratios to the native warm hashes taken in turn with each engine)',
);
console.log(`${''.padEnd(31)}${'cold'.padStart(9)}${'unlock'.padStart(9)}${'warm'.padStart(9)}`);
console.log(
  `${'native libargon2'.padEnd(31)}${native.first.toFixed(1).padStart(9)}${''.padStart(9)}${native.warm.toFixed(1).padStart(9)}`,
);
const engineRows = (label, engine, ratios) => {
  console.log(row(label, engine, ratios));
  for (const build of BUILDS) {
    const ms = engine.warmByBuild[build];
    console.log(
      `${`  ${build} build`.padEnd(49)}${ms.toFixed(1).padStart(9)}   ×${ratios.warmByBuild[build]}`,
    );
  }
  console.log(`${'  native, in turn'.padEnd(49)}${engine.nativeWarm.toFixed(1).padStart(9)}`);
};
engineRows(`vondrel-hub (WebKit, ${webkit.build})`, webkit, result.ratiosToNativeWarm.webkit);
engineRows(
  `Chromium (${chromiumResult.build})`,
  chromiumResult,
  result.ratiosToNativeWarm.chromium,
);
console.log(`written to ${file}`);
