#!/usr/bin/env node
// The HTTP bridge's cost, in one run, against one loopback server:
//   bridge  desktopHost.http.fetch in the program's page, body read to the end
//   page    the page's own fetch in the same page (the server admits the
//           page's origin; the page's policy is widened to the server for
//           this run only, through the test variant's asset seam)
//   curl    the curl tool, one process per request, body to /dev/null
// for the requests the record store makes on small rooms (reads answered
// with 1 KB and 10 KB, stores of 1 KB and 10 KB) and for a 10 MB read. The
// ways take turns, round after round, so a busy machine slows them alike.
// Reported per case: median and p95 in ms per request, and the ratios
// bridge / page and bridge / curl.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startDisplay } from '../../testkit/desktop/display.mjs';
import { inPage } from '../../testkit/desktop/page.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { buildOptions, LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { ratio, round, summary } from '../../testkit/statistics.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(here, '../../build');
const options = parseOptions(process.argv.slice(2), {
  usage: `usage: run.mjs [--rounds N] [--batch N] [--hub FILE] [--www DIR] [--out DIR] [--label TEXT]
  --rounds  measured rounds (default 15, 1..100); each round measures every case
            twice per way, in the order bridge, page, page, bridge
  --batch   requests timed together for one figure of a small case (default 10,
            1..50): the page's clock counts whole milliseconds, so a figure is
            the batch's time divided by its requests
  --hub     the test variant of the program (default: VONDREL_HUB_WEBDRIVER, or
            build/host/vondrel-hub-webdriver)
  --www     the staged interface files (default: VONDREL_WWW, or build/www)
  --out     where bridge[-LABEL].json goes (default: VONDREL_BENCH_RESULTS, or
            build/bench-results)
  --label   appended to the result file's name`,
  options: {
    rounds: { type: 'integer', default: 15, min: 1, max: 100 },
    batch: { type: 'integer', default: 10, min: 1, max: 50 },
    ...buildOptions(build, ['hub', 'www', 'out']),
    label: LABEL_OPTION,
  },
});

const KB = 1024;
// What the record store sends on small rooms, and a whole-room read.
const CASES = {
  'get-1k': { method: 'GET', size: 1 * KB },
  'get-10k': { method: 'GET', size: 10 * KB },
  'post-1k': { method: 'POST', size: 1 * KB },
  'post-10k': { method: 'POST', size: 10 * KB },
  'get-10m': { method: 'GET', size: 10 * KB * KB, large: true },
};
// A store's answer: a few bytes of JSON.
const STORE_ANSWER = Buffer.from('{"ok":true,"version":12}');
const WAYS = ['bridge', 'page', 'curl'];

// Random bytes, so that no encoding on the way gains from repetition. Store
// bodies are text, as the record store's are (JSON around base64).
const answers = new Map(
  Object.values(CASES)
    .filter((c) => c.method === 'GET')
    .map((c) => [c.size, randomBytes(c.size)]),
);
const storeBodies = Object.fromEntries(
  Object.values(CASES)
    .filter((c) => c.method === 'POST')
    .map((c) => [c.size, randomBytes(c.size).toString('base64').slice(0, c.size)]),
);

const CORS = {
  'access-control-allow-origin': 'vondrel://localhost',
  'access-control-allow-headers': 'authorization, content-type',
  'access-control-allow-methods': 'GET, POST',
  // as the node answers a preflight: the page's fetch asks once, not per request
  'access-control-max-age': '600',
};
let wrongStores = 0;
const server = createServer((request, response) => {
  if (request.method === 'OPTIONS') {
    response.writeHead(204, CORS);
    response.end();
    return;
  }
  const [, route, size] = request.url.split('/');
  let received = 0;
  request.on('data', (chunk) => (received += chunk.length));
  request.on('end', () => {
    if (route === 'post') {
      if (received !== Number(size)) wrongStores += 1;
      response.writeHead(200, { 'content-type': 'application/json', ...CORS });
      response.end(STORE_ANSWER);
      return;
    }
    const body = answers.get(Number(size));
    response.writeHead(body ? 200 : 404, { 'content-type': 'application/octet-stream', ...CORS });
    response.end(body);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const urlOf = (c) => `${origin}/${c.method === 'POST' ? 'post' : 'get'}/${c.size}`;
const answerBytes = (c) => (c.method === 'POST' ? STORE_ANSWER.length : c.size);

// The page as built, with the server added to what its policy lets it connect to.
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-bridge-'));
const index = fs.readFileSync(path.join(options.www, 'index.html'), 'utf8');
if (!index.includes('connect-src ')) throw new Error('no connect-src in the page policy');
fs.writeFileSync(
  path.join(folder, 'index.html'),
  index.replace('connect-src ', `connect-src ${origin} `),
);
for (const [size, text] of Object.entries(storeBodies)) {
  fs.writeFileSync(path.join(folder, `store-${size}`), text);
}

const display = await startDisplay();
const driver = await startWebDriver(display.env);
const samples = Object.fromEntries(
  Object.keys(CASES).map((name) => [name, Object.fromEntries(WAYS.map((w) => [w, []]))]),
);
try {
  const session = await driver.newSession(options.hub, [
    '--automation',
    `--test-allow-origin=${origin}`,
    `--test-asset=/=${path.join(folder, 'index.html')}`,
    `--test-asset=/index.html=${path.join(folder, 'index.html')}`,
  ]);
  await session.waitForPageLoad();
  await inPage(session, 'window.__benchStores = args[0];', [storeBodies]);

  // `count` requests one after another, each read to its end; ms per request.
  const timed = (way, c, count) =>
    inPage(
      session,
      `
    const [way, url, method, size, count] = args;
    const get = way === 'bridge' ? desktopHost.http.fetch : fetch;
    const init = method === 'POST'
      ? { method, body: window.__benchStores[size],
          headers: { Authorization: 'Bearer bench', 'Content-Type': 'application/json' } }
      : { headers: { Authorization: 'Bearer bench' } };
    let bytes = 0;
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const response = await get(url, init);
      bytes += (await response.arrayBuffer()).byteLength;
    }
    return { ms: (performance.now() - start) / count, bytes };`,
      [way, urlOf(c), c.method, c.size, count],
    );
  const curl = async (c, count) => {
    let ms = 0;
    let bytes = 0;
    for (let i = 0; i < count; i++) {
      const post =
        c.method === 'POST'
          ? [
              '-H',
              'Content-Type: application/json',
              '--data-binary',
              `@${path.join(folder, `store-${c.size}`)}`,
            ]
          : [];
      const { stdout } = await run('curl', [
        '-s',
        '-o',
        '/dev/null',
        '-H',
        'Authorization: Bearer bench',
        ...post,
        '-w',
        '%{time_total} %{size_download}',
        urlOf(c),
      ]);
      const [seconds, got] = stdout.trim().split(' ').map(Number);
      ms += seconds * 1000;
      bytes += got;
    }
    return { ms: ms / count, bytes };
  };

  for (let round = -1; round < options.rounds; round++) {
    // round -1 warms everything up
    for (const [name, c] of Object.entries(CASES)) {
      const count = c.large ? 1 : options.batch;
      for (const way of ['bridge', 'page', 'page', 'bridge', 'curl']) {
        const { ms, bytes } = way === 'curl' ? await curl(c, count) : await timed(way, c, count);
        if (bytes !== answerBytes(c) * count) {
          throw new Error(`${way} read ${bytes} bytes of ${name}, not ${answerBytes(c) * count}`);
        }
        if (round >= 0) samples[name][way].push(ms);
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
if (wrongStores > 0) throw new Error(`${wrongStores} stores arrived with a body of the wrong size`);

const cases = {};
for (const [name, ways] of Object.entries(samples)) {
  const s = Object.fromEntries(WAYS.map((way) => [way, summary(ways[way])]));
  cases[name] = {
    method: CASES[name].method,
    body_bytes: CASES[name].size,
    ms: Object.fromEntries(
      WAYS.map((way) => [way, { median: round(s[way].median, 3), p95: round(s[way].p95, 3) }]),
    ),
    bridge_over_page: {
      median: round(ratio(s.bridge.median, s.page.median)),
      p95: round(ratio(s.bridge.p95, s.page.p95)),
    },
    bridge_over_curl: { median: round(ratio(s.bridge.median, s.curl.median)) },
  };
}
fs.mkdirSync(options.out, { recursive: true });
const file = path.join(options.out, `bridge${options.label ? `-${options.label}` : ''}.json`);
fs.writeFileSync(
  file,
  JSON.stringify({ rounds: options.rounds, batch: options.batch, cases, samples }, null, 2),
);

const f = (v, width = 8) => (Number.isFinite(v) ? v.toFixed(2) : '—').padStart(width);
console.log(
  `\nms per request, median / p95        bridge              page              curl   bridge/page (median, p95)  bridge/curl`,
);
for (const [name, c] of Object.entries(cases)) {
  const way = (w) => `${f(c.ms[w].median)} /${f(c.ms[w].p95, 7)}`;
  console.log(
    `${name.padEnd(9)} ${String(c.body_bytes).padStart(9)} B  ${way('bridge')}  ${way('page')}  ${way('curl')}` +
      `   ${f(c.bridge_over_page.median, 10)} ${f(c.bridge_over_page.p95, 6)}      ${f(c.bridge_over_curl.median, 7)}`,
  );
}
console.log(`(aims: bridge/page ≤ 1.3 on the 1 KB and 10 KB cases, ≤ 1.5 on 10 MB) — ${file}`);
