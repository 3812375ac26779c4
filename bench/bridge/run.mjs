#!/usr/bin/env node
// The HTTP bridge's cost, in one run, against one loopback server:
//   bridge  desktopHost.http.fetch in the program's page, body read to the end
//   page    the page's own fetch in the same page (the server admits the
//           page's origin; the page's policy is widened to the server for
//           this run only, through the test variant's asset seam)
//   curl    the curl tool, one process per request, body to /dev/null
// for a 10 MB body and for a small request (100 bytes). The three ways take
// turns, round after round, so a busy machine slows them alike. Reported:
// medians in ms and the ratios bridge / page and bridge / curl.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startDisplay } from '../../testkit/desktop/display.mjs';
import { inPage } from '../../testkit/desktop/page.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { checkedValue, parseOptions } from '../../testkit/options.mjs';
import { median } from '../../testkit/statistics.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(here, '../../build');
// One optional word: the measured rounds (default 9).
const { positionals } = parseOptions(process.argv.slice(2), {
  usage: 'usage: run.mjs [rounds]   (measured rounds, default 9, 1..100)',
  options: {},
  positionals: true,
});
const ROUNDS = { type: 'integer', min: 1, max: 100 };
const options = {
  hub: process.env.VONDREL_HUB_WEBDRIVER ?? path.join(build, 'host/vondrel-hub-webdriver'),
  www: process.env.VONDREL_WWW ?? path.join(build, 'www'),
  out: process.env.VONDREL_BENCH_RESULTS ?? path.join(build, 'bench-results'),
  rounds: positionals.length ? checkedValue('rounds', ROUNDS, positionals[0]) : 9,
};
const SIZES = { large: 10 * 1024 * 1024, small: 100 };

// Random bytes, so that no encoding on the way gains from repetition.
const bodies = Object.fromEntries(
  Object.entries(SIZES).map(([name, size]) => [name, randomBytes(size)]),
);
const CORS = {
  'access-control-allow-origin': 'vondrel://localhost',
  'access-control-allow-headers': 'authorization',
};
const server = createServer((request, response) => {
  if (request.method === 'OPTIONS') {
    // the page's preflight
    response.writeHead(204, CORS);
    response.end();
    return;
  }
  const body = bodies[request.url.slice(1)];
  response.writeHead(body ? 200 : 404, { 'content-type': 'application/octet-stream', ...CORS });
  response.end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// The page as built, with the server added to what its policy lets it connect to.
const folder = fs.mkdtempSync(path.join(build, 'bench-bridge-'));
const index = fs.readFileSync(path.join(options.www, 'index.html'), 'utf8');
if (!index.includes('connect-src ')) throw new Error('no connect-src in the page policy');
fs.writeFileSync(
  path.join(folder, 'index.html'),
  index.replace('connect-src ', `connect-src ${origin} `),
);

const display = await startDisplay();
const driver = await startWebDriver(display.env);
const results = {
  large: { bridge: [], page: [], curl: [] },
  small: { bridge: [], page: [], curl: [] },
};
try {
  const session = await driver.newSession(options.hub, [
    '--automation',
    `--test-allow-origin=${origin}`,
    `--test-asset=/=${path.join(folder, 'index.html')}`,
    `--test-asset=/index.html=${path.join(folder, 'index.html')}`,
  ]);
  await session.waitForPageLoad();
  const timed = (way, url) =>
    inPage(
      session,
      `
    const [way, url] = args;
    const get = way === 'bridge' ? desktopHost.http.fetch : fetch;
    const start = performance.now();
    const response = await get(url, { headers: { Authorization: 'Bearer bench' } });
    const bytes = (await response.arrayBuffer()).byteLength;
    return { ms: performance.now() - start, bytes };`,
      [way, url],
    );
  const curl = async (url) => {
    const { stdout } = await run('curl', [
      '-s',
      '-o',
      '/dev/null',
      '-H',
      'Authorization: Bearer bench',
      '-w',
      '%{time_total} %{size_download}',
      url,
    ]);
    const [seconds, bytes] = stdout.trim().split(' ').map(Number);
    return { ms: seconds * 1000, bytes };
  };

  for (let round = -1; round < options.rounds; round++) {
    // round -1 warms everything up
    for (const [name, size] of Object.entries(SIZES)) {
      const url = `${origin}/${name}`;
      for (const way of ['bridge', 'page', 'curl']) {
        const { ms, bytes } = way === 'curl' ? await curl(url) : await timed(way, url);
        if (bytes !== size) throw new Error(`${way} read ${bytes} bytes of ${name}, not ${size}`);
        if (round >= 0) results[name][way].push(ms);
      }
    }
    process.stdout.write(`round ${round + 1}/${options.rounds}\r`);
  }
} finally {
  await driver.stop();
  await display.stop();
  server.close();
  fs.rmSync(folder, { recursive: true, force: true });
}

const summary = {};
for (const [name, ways] of Object.entries(results)) {
  const m = Object.fromEntries(Object.entries(ways).map(([way, times]) => [way, median(times)]));
  summary[name] = {
    bytes: SIZES[name],
    median_ms: m,
    bridge_over_page: m.bridge / m.page,
    bridge_over_curl: m.bridge / m.curl,
  };
}
fs.mkdirSync(options.out, { recursive: true });
const file = path.join(options.out, 'bridge.json');
fs.writeFileSync(
  file,
  JSON.stringify({ rounds: options.rounds, summary, samples: results }, null, 2),
);
console.log('\n           bridge ms   page ms   curl ms   bridge/page   bridge/curl');
for (const [name, s] of Object.entries(summary)) {
  const f = (v) => v.toFixed(1).padStart(9);
  console.log(
    `${name.padEnd(9)}${f(s.median_ms.bridge)} ${f(s.median_ms.page)} ${f(s.median_ms.curl)}` +
      `   ${s.bridge_over_page.toFixed(2).padStart(11)}   ${s.bridge_over_curl.toFixed(2).padStart(11)}`,
  );
}
console.log(`(aim: large bridge/page ≤ 1.5) — ${file}`);
