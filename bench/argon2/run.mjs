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
// Ratios are against native libargon2's median in the same run.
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
const pageCalls = async ([count, password, salt, params]) => {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await argon2.hash({ pass: password, salt, ...params });
    times.push(performance.now() - start);
  }
  return times;
};

const BUILDS = ['simd', 'plain'];
// The builds take turns, one hash each, so that a busy moment of the machine
// falls on all of them alike; each build's first call is left out.
const buildCalls = async ([count, password, salt, params, builds]) => {
  const hashers = builds.map((build) => argon2.withBuild(build));
  const warm = Object.fromEntries(builds.map((build) => [build, []]));
  for (let i = 0; i <= count; i++) {
    for (let b = 0; b < builds.length; b++) {
      const start = performance.now();
      await hashers[b].hash({ pass: password, salt, ...params });
      if (i > 0) warm[builds[b]].push(performance.now() - start);
    }
  }
  return { build: argon2.build, warm };
};

function summarise(cold, pageTimes, builds) {
  const warmByBuild = {};
  for (const [build, times] of Object.entries(builds.warm)) warmByBuild[build] = median(times);
  return {
    build: builds.build,
    cold: median(cold),
    coldRuns: cold,
    unlock: pageTimes[0],
    warm: median(pageTimes.slice(1)),
    warmByBuild,
  };
}

function nativeTimes() {
  const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
  const output = execFileSync(
    options.reference,
    ['--repeat', String(options.warmRuns + 1), hex(PASSWORD), hex(SALT)],
    { encoding: 'utf8' },
  );
  const times = output.trim().split('\n').map(Number);
  return { first: times[0], warm: median(times.slice(1)) };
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
    await page.goto(`${server.origin}/`);
    await sleep(options.idleMs);
    const pageTimes = await page.evaluate(pageCalls, [options.warmRuns + 1, PASSWORD, SALT, HASH]);
    const builds = await page.evaluate(buildCalls, [
      options.warmRuns,
      PASSWORD,
      SALT,
      HASH,
      BUILDS,
    ]);
    return summarise(cold, pageTimes, builds);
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
    await sleep(options.idleMs);
    const pageTimes = await session.executeAsyncScript(asyncScript(pageCalls), [
      options.warmRuns + 1,
      PASSWORD,
      SALT,
      HASH,
    ]);
    const builds = await session.executeAsyncScript(asyncScript(buildCalls), [
      options.warmRuns,
      PASSWORD,
      SALT,
      HASH,
      BUILDS,
    ]);
    await session.delete();
    return summarise(cold, pageTimes, builds);
  } finally {
    await driver.stop();
    await display.stop();
  }
}

const source = fs.readFileSync(path.join(options.www, 'js/argon2.js'), 'utf8');
const native = nativeTimes();
const webkit = await webkitTimes(source);
const chromiumResult = await chromiumTimes(source);

const ratio = (value) => Number((value / native.warm).toFixed(2));
const buildRatios = (engine) =>
  Object.fromEntries(Object.entries(engine.warmByBuild).map(([build, ms]) => [build, ratio(ms)]));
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
    webkit: {
      cold: ratio(webkit.cold),
      unlock: ratio(webkit.unlock),
      warm: ratio(webkit.warm),
      warmByBuild: buildRatios(webkit),
    },
    chromium: {
      cold: ratio(chromiumResult.cold),
      unlock: ratio(chromiumResult.unlock),
      warm: ratio(chromiumResult.warm),
      warmByBuild: buildRatios(chromiumResult),
    },
  },
};
fs.mkdirSync(options.out, { recursive: true });
const file = path.join(options.out, 'argon2.json');
fs.writeFileSync(file, JSON.stringify(result, null, 2) + '\n');

const row = (name, t, r) =>
  `${name.padEnd(31)}${t.cold.toFixed(1).padStart(9)}${t.unlock.toFixed(1).padStart(9)}${t.warm.toFixed(1).padStart(9)}` +
  `   ×${r.cold} / ×${r.unlock} / ×${r.warm}`;
console.log(
  `Argon2id t=2 m=32MiB p=1, 64 bytes (ms; ratios to native warm ${native.warm.toFixed(1)} ms)`,
);
console.log(`${''.padEnd(31)}${'cold'.padStart(9)}${'unlock'.padStart(9)}${'warm'.padStart(9)}`);
console.log(
  `${'native libargon2'.padEnd(31)}${native.first.toFixed(1).padStart(9)}${''.padStart(9)}${native.warm.toFixed(1).padStart(9)}`,
);
const buildRows = (name, engine) => {
  for (const build of BUILDS) {
    const ms = engine.warmByBuild[build];
    console.log(
      `${`  ${name}, ${build} build`.padEnd(49)}${ms.toFixed(1).padStart(9)}   ×${ratio(ms)}`,
    );
  }
};
console.log(row(`vondrel-hub (WebKit, ${webkit.build})`, webkit, result.ratiosToNativeWarm.webkit));
buildRows('WebKit', webkit);
console.log(
  row(`Chromium (${chromiumResult.build})`, chromiumResult, result.ratiosToNativeWarm.chromium),
);
buildRows('Chromium', chromiumResult);
console.log(`written to ${file}`);
