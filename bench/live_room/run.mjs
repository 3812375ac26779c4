#!/usr/bin/env node
// A live room of one or more sizes (1,000 to 100,000 messages, in the form
// of sealed pages or as one record) against three local storage nodes:
//
//   delivery  two pages of one room in Debian's Chromium (two browsing
//             sessions, two accounts): Enter in the sender's message field →
//             the new bubble in the receiver's message list, carried by the
//             sender's save, the nodes' listen streams and the receiver's
//             reload, with the bytes the nodes took and answered for it.
//             Beside it, the floor in the same browser, written out plainly:
//             one store of the room's head (encrypt, three POSTs), the
//             "data: UPDATE" of a listen stream after it, one load of it
//             (three GETs, decrypt).
//   memory    the desktop program with a room open and its three listen
//             streams running, and again scrolled back through the room's
//             older pages: PSS of its whole process tree, beside Debian's
//             Chromium in app mode showing the web app on the same room, and
//             the largest room's figures over the smallest's.
//
// Ratios against the reference measured in the same run; no figure is a
// threshold. Every wait is bounded; every process started here is ended by
// its id. See bench/README.md for the method.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  appModeArgs,
  devToolsPort,
  DevTools,
  pageTarget,
  requireWebSocket,
} from '../../testkit/browser/app-mode.mjs';
import { debianVersion } from '../../testkit/debian.mjs';
import { buildOptions, checkedValue, LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { killAll, processesNaming, treeMemory } from '../../testkit/process-memory.mjs';
import { fixed, ratio, summary as stats, times } from '../../testkit/statistics.mjs';

// The DevTools client for Chromium in app mode needs the WebSocket class.
requireWebSocket();

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const build = path.join(repoRoot, 'build');
const execFileAsync = promisify(execFile);

// ---------------------------------------------------------------- options --

const MAX_MESSAGES = 100000;
// A room of one record passes the node's 16 MiB body limit near 60,000.
const MAX_ONE_RECORD = 50000;
const PROGRAMS = ['shipped', 'webdriver', 'chromium'];

const USAGE = `usage: run.mjs [--parts delivery,memory] [--messages N,N,...] [--form paged|one-record]
               [--sends N] [--warm-up N] [--floor-every N] [--gap-ms MS]
               [--memory-programs LIST] [--memory-rounds N] [--scroll-back N] [--settle-ms MS]
               [--max-minutes M] [--label NAME] [--out DIR] [--www DIR] [--node PATH]
               [--hub-dir DIR] [--argon2-reference PATH] [--chromium PATH]

  --parts LIST        delivery, memory or both (default delivery,memory)
  --messages LIST     room sizes, comma-separated, each measured in both parts
                      (default 1000,100000; each 0..${MAX_MESSAGES}, at most ${MAX_ONE_RECORD} in the
                      one-record form); --room-messages N is the same for one size
  --form FORM         paged: a head and sealed pages, as the client leaves a
                      room after a seal (default); one-record: every message in
                      one record, the form before pages
  --sends N           measured messages from one page to the other per size
                      (default 100, 1..500); in the paged form the head is
                      written so that the middle one seals
  --warm-up N         messages sent first and not counted (default 3, 0..20)
  --floor-every N     one floor round after every N-th message (default 2, 1..50)
  --gap-ms MS         least pause after each delivered message; each also
                      waits for the sender's check of the stored head, a
                      little after its save (default 500, 0..5000)
  --memory-programs LIST
                      shipped, webdriver, chromium, comma-separated (default all)
  --memory-rounds N   launches of each program per size for the memory figures
                      (default 3, 1..5; the order alternates)
  --scroll-back N     messages older than the newest to load by scrolling up
                      before memory is read again (default 2000, 0..20000;
                      0: no scrolling; the programs driven by scripts only)
  --settle-ms MS      wait before memory is read (default 5000, 1000..30000)
  --max-minutes M     the run's time; each size and part gets an even share of
                      what is left when it starts, and no message or launch
                      starts past its share (default 30, 1..180)
  --label NAME        result files live_room-NAME.json / .txt`;

const options = parseOptions(process.argv.slice(2), {
  usage: USAGE,
  options: {
    ...buildOptions(build, ['www', 'out', 'node', 'hub-dir', 'argon2-reference', 'chromium']),
    parts: { type: 'list', default: ['delivery', 'memory'], choices: ['delivery', 'memory'] },
    messages: { type: 'list' },
    'room-messages': { type: 'string' },
    form: { type: 'choice', default: 'paged', choices: ['paged', 'one-record'] },
    sends: { type: 'integer', default: 100, min: 1, max: 500 },
    'warm-up': { type: 'integer', default: 3, min: 0, max: 20 },
    'floor-every': { type: 'integer', default: 2, min: 1, max: 50 },
    'gap-ms': { type: 'integer', default: 500, min: 0, max: 5000 },
    'memory-programs': { type: 'list', default: PROGRAMS, choices: PROGRAMS },
    'memory-rounds': { type: 'integer', default: 3, min: 1, max: 5 },
    'scroll-back': { type: 'integer', default: 2000, min: 0, max: 20000 },
    'settle-ms': { type: 'integer', default: 5000, min: 1000, max: 30000 },
    'max-minutes': { type: 'integer', default: 30, min: 1, max: 180 },
    label: LABEL_OPTION,
  },
});
if (options.messages && options.roomMessages !== undefined)
  throw new Error('--messages and --room-messages name the same sizes: give one of them');
const SIZES = [
  ...new Set(
    (options.messages ?? (options.roomMessages ? [options.roomMessages] : ['1000', '100000'])).map(
      (raw) =>
        checkedValue(
          options.messages ? '--messages' : '--room-messages',
          {
            type: 'integer',
            min: 0,
            max: options.form === 'one-record' ? MAX_ONE_RECORD : MAX_MESSAGES,
          },
          raw,
        ),
    ),
  ),
].sort((a, b) => a - b);
// The harness modules read these when they are loaded.
process.env.VONDREL_NODE = options.node;
process.env.ARGON2_REFERENCE = options.argon2Reference;
process.env.VONDREL_WWW = options.www;

const { chromium } = await import('playwright-core');
const { CHROMIUM_ARGS } = await import('../../testkit/browser/browser.mjs');
const { serveFolder } = await import('../../testkit/browser/static-server.mjs');
const { configModule } = await import('../../testkit/browser/client-config.mjs');
const { derivedKeys } = await import('../../testkit/argon2-reference.mjs');
const { messageText, putRecord, roomRecord, seededRandom, uuidFrom } =
  await import('../../testkit/room-generator.mjs');
const { putRoom, readRoom, headMessagesSealingAt, nodeTraffic, trafficBetween } =
  await import('../../testkit/paged-room.mjs');
const { createSecret, issueToken, NodeProcess } = await import('../../testkit/nodes.mjs');
const { TempDir } = await import('../../testkit/temp-dir.mjs');
const { bounded, waitFor } = await import('../../testkit/wait.mjs');
const { startDisplay } = await import('../../testkit/desktop/display.mjs');
const { startWebDriver } = await import('../../testkit/desktop/webdriver.mjs');
const { installPlainRecords } = await import('../../testkit/browser/plain-records.mjs');
const { argsForNodes } = await import('../../testkit/desktop/test-nodes.mjs');
const { inPage } = await import('../../testkit/desktop/page.mjs');
const { Launched } = await import('../../testkit/desktop/process.mjs');
const { waitForWindowOf, windowGeometry, screenshotScreen, readImage, colourDistance } =
  await import('../../testkit/desktop/xwindows.mjs');
// The client's own modules, from the files the page is served from.
const wwwModule = (file) => import(pathToFileURL(path.join(options.www, 'js', file)).href);
const { KEYCHAIN_SALT } = await wwwModule('crypto.js');
const { HANDLE_STORAGE_KEY } = await wwwModule('session.js');

const startedAt = Date.now();
const deadline = startedAt + options.maxMinutes * 60000;
// Each size and part runs until its share of the run's time is used up
// (set as it starts).
let blockDeadline = deadline;
const pastDeadline = () => Date.now() > blockDeadline;
const loadAverage = () =>
  fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);

// Bounds for single steps: none of them measures anything.
const STEP_TIMEOUT_MS = 60000;
const PROBE_TIMEOUT_MS = 30000;
// Scrolling back through a room: in all, and scrolls to the top in a row
// that ask for no older page.
const SCROLL_TIMEOUT_MS = 300000;
const IDLE_SCROLLS = 100;
// The build's node origins: the shipped program talks to these only.
const DEFAULT_PORTS = [8401, 8402, 8403];
const PROGRAM_ORIGIN = 'vondrel://localhost';

// testkit's waitFor with this file's argument order.
function waitUntil(probe, what, timeoutMs = STEP_TIMEOUT_MS, intervalMs = 100) {
  return waitFor(probe, { what, timeoutMs, intervalMs });
}

// ------------------------------------------------------------- the rooms --

const SENDER = 'ana';
const RECEIVER = 'bruno';

// A room of `count` messages on the nodes, in the form asked for: its
// keychain entry, keys, head, page entries and messages. Messages follow
// each other by 1–3 s; the room was last active when the run prepared it.
// In the paged form the head stands where the middle measured message
// seals it. Delivery and memory share the room: `restore()` stores the head
// again as written (the pages never change).
async function prepareRoom(world, name, count, seed) {
  const random = seededRandom(seed);
  const entry = { id: uuidFrom(random), name, savedPass: `${name} password ${seed}` };
  const keys = await derivedKeys(entry.savedPass, entry.id);
  const started = Date.now();
  const { messages } = await roomRecord({
    count,
    seed,
    sigKey: keys.sigKey,
    spacingMs: [1000, 3000],
  });
  let headMessages;
  if (options.form === 'paged' && count > 0) {
    headMessages = await headMessagesSealingAt(
      count,
      options.warmUp + Math.ceil(options.sends / 2),
    );
  }
  const room = await putRoom({
    form: options.form,
    urls: world.urls,
    token: world.seederToken,
    chatId: entry.id,
    keys,
    messages,
    lastActive: Date.now(),
    headMessages,
  });
  return {
    entry,
    keys,
    head: room.head,
    entries: room.entries,
    texts: messages.map((m) => m.text),
    sizes: { ...room.sizes, preparedInS: Math.round((Date.now() - started) / 100) / 10 },
    restore: () => putRecord(world.urls, world.seederToken, entry.id, room.head, keys.encKey),
  };
}

// An account whose keychain holds `entries`: {token, masterPassword}.
async function prepareAccount(world, account, entries) {
  const token = await issueToken(world.secret, account);
  const masterPassword = `master password of ${account}`;
  const { encKey } = await derivedKeys(masterPassword, KEYCHAIN_SALT);
  await putRecord(world.urls, token, 'keychain', entries, encKey);
  return { token, masterPassword };
}

// ------------------------------------------------------------- the nodes --

// Three nodes: on the build's own ports when all three are free (the
// shipped program then talks to them as built), else on ephemeral ports.
async function startNodes(dir, secret, allowOrigins) {
  const start = (k, listen) =>
    NodeProcess.start({
      dataDir: dir.join(`n${k}-${listen.replace(/\W/g, '_')}`),
      secretFile: secret,
      allowOrigins,
      listen,
      // A room of 100,000 messages is some 670 pages per node, written in
      // a minute: the per-account allowance (checked on every store still)
      // is raised out of the way of the preparation.
      args: [
        '--log-requests',
        'false',
        '--metrics-listen',
        '127.0.0.1:0',
        '--account-stores-per-minute',
        '100000',
      ],
    });
  const nodes = [];
  try {
    for (const [k, port] of DEFAULT_PORTS.entries())
      nodes.push(await start(k + 1, `127.0.0.1:${port}`));
    return { nodes, defaultPorts: true };
  } catch (error) {
    for (const node of nodes.splice(0)) await node.stop();
    process.stdout.write(
      `the build's node ports ${DEFAULT_PORTS.join(', ')} are not all free ` +
        `(${error.message.split('\n')[0]}); nodes on ephemeral ports\n`,
    );
  }
  for (let k = 1; k <= 3; k++) nodes.push(await start(k, '127.0.0.1:0'));
  return { nodes, defaultPorts: false };
}

// A node's /metrics: open listen streams and answered reads.
async function nodeMetrics(node) {
  const text = await (
    await fetch(`${node.metricsUrl}/metrics`, { signal: AbortSignal.timeout(10000) })
  ).text();
  const open = /^vondrel_listen_streams_open (\d+)$/m.exec(text);
  const reads = /^vondrel_http_requests_total\{route="getcurrent",status="200"\} (\d+)$/m.exec(
    text,
  );
  if (!open) throw new Error(`no vondrel_listen_streams_open in ${node.metricsUrl}/metrics`);
  return { streams: Number(open[1]), reads: reads ? Number(reads[1]) : 0 };
}

const allMetrics = (nodes) => Promise.all(nodes.map(nodeMetrics));

// Waits until every node has exactly `count` listen streams open.
async function untilStreams(nodes, count, what) {
  let seen = [];
  try {
    await waitUntil(async () => {
      seen = (await allMetrics(nodes)).map((m) => m.streams);
      return seen.every((n) => n === count);
    }, what);
  } catch (error) {
    error.message += ` (listen streams open on the nodes: ${seen.join(', ')})`;
    throw error;
  }
}

// -------------------------------------------------- statistics and format --

// ================================================================ delivery ==
// Code run in the pages. Each function is sent as text: it may use nothing
// from this file. Times are `performance.timeOrigin + performance.now()`,
// one clock for every page of the browser.

const deliveryPage = {
  unlockCard: ({ handleKey, handle }) => {
    const field = document.getElementById('master-password');
    if (document.readyState !== 'complete' || !field || field.getClientRects().length === 0)
      return false;
    sessionStorage.setItem(handleKey, handle);
    return true;
  },

  // The room is shown with its newest message (`newest`, its text) drawn.
  roomShown: ({ newest }) =>
    getComputedStyle(document.getElementById('chat-app')).display !== 'none' &&
    (newest === undefined ||
      Boolean(
        document.getElementById('messages-wrapper').lastElementChild?.textContent.includes(newest),
      )),

  // How far this page's clock is from Date.now() (ms); the pages' values
  // should agree to a millisecond or so.
  clockSkew: () => Date.now() - (performance.timeOrigin + performance.now()),

  // The receiver: the redraw whose list holds a bubble with `marker`, then
  // the end of the frame that paints it.
  armReceiver: ({ marker, timeoutMs }) => {
    const stamp = () => performance.timeOrigin + performance.now();
    const wrapper = document.getElementById('messages-wrapper');
    const probe = { drawn: null, painted: null, redraws: 0 };
    probe.done = new Promise((resolve, reject) => {
      const observer = new MutationObserver(() => {
        const at = stamp();
        probe.redraws += 1;
        if (probe.drawn !== null) return;
        const last = wrapper.lastElementChild;
        const found =
          (last && last.textContent.includes(marker)) ||
          [...wrapper.children].some((bubble) => bubble.textContent.includes(marker));
        if (!found) return;
        probe.drawn = at;
        requestAnimationFrame(() =>
          setTimeout(() => {
            probe.painted = stamp();
            clearTimeout(timer);
            observer.disconnect();
            resolve();
          }, 0),
        );
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(
          new Error(
            `the receiver drew no bubble "${marker}" within ${timeoutMs} ms (${probe.redraws} redraws)`,
          ),
        );
      }, timeoutMs);
      observer.observe(wrapper, { childList: true });
    });
    probe.done.catch(() => {});
    window.__benchProbe = probe;
  },

  // The sender: Enter's keydown in the message field, its own redraw, and
  // the sync line reading "Synced" after it.
  armSender: ({ timeoutMs }) => {
    const stamp = () => performance.timeOrigin + performance.now();
    const input = document.getElementById('message-input');
    const wrapper = document.getElementById('messages-wrapper');
    const status = document.getElementById('sync-status');
    const probe = { enter: null, ownDrawn: null, synced: null, lines: [] };
    probe.done = new Promise((resolve, reject) => {
      const onKey = (event) => {
        if (event.key === 'Enter' && probe.enter === null) probe.enter = stamp();
      };
      const list = new MutationObserver(() => {
        if (probe.enter !== null && probe.ownDrawn === null) probe.ownDrawn = stamp();
      });
      const sync = new MutationObserver(() => {
        if (probe.enter === null) return;
        const text = status.textContent;
        probe.lines.push(text);
        if (text === 'Synced') finish(null, stamp());
        else if (text === 'Save Failed')
          finish(new Error('the sender\'s sync line reads "Save Failed"'));
      });
      const timer = setTimeout(
        () =>
          finish(
            new Error(
              `the sender's sync line did not read "Synced" within ` +
                `${timeoutMs} ms (Enter seen: ${probe.enter !== null}; lines: ${probe.lines.join(' | ')})`,
            ),
          ),
        timeoutMs,
      );
      function finish(error, at) {
        clearTimeout(timer);
        list.disconnect();
        sync.disconnect();
        input.removeEventListener('keydown', onKey, true);
        if (error) {
          reject(error);
        } else {
          probe.synced = at;
          resolve();
        }
      }
      input.addEventListener('keydown', onKey, true);
      list.observe(wrapper, { childList: true });
      sync.observe(status, { childList: true, characterData: true, subtree: true });
    });
    probe.done.catch(() => {});
    window.__benchProbe = probe;
  },

  probeResult: async () => {
    const probe = window.__benchProbe;
    if (!probe) throw new Error('no probe armed');
    await probe.done;
    const { done, ...stamps } = probe;
    return stamps;
  },

  // The floor's page: the room key, and one listen stream, on one node, for
  // the floor's own record, kept open for the whole run. Each arrival of
  // "data: UPDATE" is handed to the round waiting for it.
  floorSetup: async ({ keyHex, listenUrl, token }) => {
    const bytes = new Uint8Array(keyHex.match(/../g).map((pair) => parseInt(pair, 16)));
    const key = await crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, [
      'encrypt',
      'decrypt',
    ]);
    const floor = { key, waiters: [], updates: 0, controller: new AbortController() };
    const response = await fetch(listenUrl, {
      headers: { Authorization: `Bearer ${token}`, Accept: 'text/event-stream' },
      signal: floor.controller.signal,
    });
    if (response.status !== 200)
      throw new Error(`the floor's listen stream was answered ${response.status}`);
    const reader = response.body.getReader();
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (!new TextDecoder().decode(value).includes('data: UPDATE')) continue;
        const at = performance.now();
        floor.updates += 1;
        for (const resolve of floor.waiters.splice(0)) resolve(at);
      }
    })().catch(() => {});
    window.__benchFloor = floor;
  },

  // One floor round on a record of the room's size: the room is read as it
  // is now (not timed), then stored under the floor's record id (encrypt,
  // three POSTs, all answered), the listen stream's "data: UPDATE" awaited,
  // and the floor's record loaded (three GETs, join, decrypt, parse).
  floorRound: async ({ nodes, token, roomId, floorId, timeoutMs }) => {
    const floor = window.__benchFloor;
    const { key } = floor;
    const records = window.__plainRecords;
    const room = await records.load({ nodes, token, recordId: roomId, key });

    let timer;
    const update = new Promise((resolve, reject) => {
      floor.waiters.push(resolve);
      timer = setTimeout(
        () => reject(new Error(`no "data: UPDATE" on the floor's stream within ${timeoutMs} ms`)),
        timeoutMs,
      );
    });
    update.catch(() => {});
    const start = performance.now();
    const packetChars = await records.store({ nodes, token, recordId: floorId, key, value: room });
    const saved = performance.now();
    const updated = await update.finally(() => clearTimeout(timer));
    const loadStart = performance.now();
    const back = await records.load({ nodes, token, recordId: floorId, key });
    const loaded = performance.now();
    if (back.messages.length !== room.messages.length) {
      throw new Error(
        `the floor read ${back.messages.length} messages back, not ${room.messages.length}`,
      );
    }
    return {
      messages: room.messages.length,
      packetChars,
      saveMs: saved - start,
      updateAfterStartMs: updated - start,
      notifyMs: Math.max(0, updated - saved),
      loadMs: loaded - loadStart,
    };
  },

  floorStop: () => window.__benchFloor?.controller.abort(),
};

const FLOOR_PAGE = '<!doctype html><meta charset="utf-8"><title>floor</title>';

async function deliveryPart(world, room) {
  const { nodes, server } = world;
  const nodeUrls = nodes.map((node) => node.url);
  const floorId = `${room.entry.id}-floor`;
  const size = room.sizes.messages;
  const newest = room.texts.at(-1);
  const tag = `delivery ${size}`;
  const sender = {
    handle: SENDER,
    ...(await prepareAccount(world, `live-sender-${size}`, [room.entry])),
  };
  const receiver = {
    handle: RECEIVER,
    ...(await prepareAccount(world, `live-receiver-${size}`, [room.entry])),
  };
  const floorToken = await issueToken(world.secret, 'live-floor');
  world.overrides['/bench-floor.html'] = FLOOR_PAGE;

  const browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const errors = [];
  try {
    const newPage = async (name) => {
      const context = await browser.newContext({
        bypassCSP: true,
        viewport: { width: 1280, height: 800 },
      });
      const page = await context.newPage();
      page.setDefaultTimeout(STEP_TIMEOUT_MS);
      page.on('pageerror', (error) => errors.push(`${name}: ${error}`));
      page.on('dialog', (dialog) => {
        errors.push(`${name}: alert "${dialog.message()}"`);
        dialog.accept().catch(() => {});
      });
      return page;
    };
    const run = (page, fn, arg = {}) =>
      bounded(page.evaluate(fn, arg), STEP_TIMEOUT_MS, `the page script ${fn.name}`);
    const openRoom = async (member) => {
      member.page = await newPage(member.handle);
      await member.page.goto(`${server.origin}/#token=${member.token}`);
      await waitUntil(
        () =>
          run(member.page, deliveryPage.unlockCard, {
            handleKey: HANDLE_STORAGE_KEY,
            handle: member.handle,
          }),
        `${member.handle}'s unlock card`,
      );
      await member.page.fill('#master-password', member.masterPassword);
      await member.page.press('#master-password', 'Enter');
      await member.page.click('#chat-list-container .chat-list-item');
      await waitUntil(
        () => run(member.page, deliveryPage.roomShown, { newest }),
        `${member.handle}'s page to show the room's newest message`,
      );
    };
    await openRoom(sender);
    await openRoom(receiver);
    await untilStreams(nodes, 2, "both pages' listen streams (one per page on each node)");

    const floorPage = await newPage('floor');
    await floorPage.goto(`${server.origin}/bench-floor.html`);
    await run(floorPage, installPlainRecords);
    await run(floorPage, deliveryPage.floorSetup, {
      keyHex: room.keys.encHex,
      token: floorToken,
      listenUrl: `${nodeUrls[0]}/api/listen?recordId=${encodeURIComponent(floorId)}`,
    });

    const skew = async () => ({
      sender: await run(sender.page, deliveryPage.clockSkew),
      receiver: await run(receiver.page, deliveryPage.clockSkew),
    });
    const skewBefore = await skew();
    const loadBefore = loadAverage();

    const messages = [];
    const floors = [];
    const texts = [];
    const total = options.warmUp + options.sends;
    for (let i = 0; i < total && (i < options.warmUp + 1 || !pastDeadline()); i++) {
      const counted = i >= options.warmUp;
      const marker = `Delivery ${i + 1}`;
      const text = `${marker}: ${messageText(seededRandom(1000 + i))}`;
      const before = await nodeTraffic(nodes);
      await run(receiver.page, deliveryPage.armReceiver, { marker, timeoutMs: PROBE_TIMEOUT_MS });
      await run(sender.page, deliveryPage.armSender, { timeoutMs: PROBE_TIMEOUT_MS });
      await sender.page.fill('#message-input', text);
      await sender.page.press('#message-input', 'Enter');
      const [senderStamps, receiverStamps] = await Promise.all([
        run(sender.page, deliveryPage.probeResult),
        run(receiver.page, deliveryPage.probeResult),
      ]);
      texts.push(text);
      // The sender checks the stored head max(1.5 s, 3 × its last save)
      // ±20 % after its save: the message's traffic ends after that check.
      const save = senderStamps.synced - senderStamps.ownDrawn;
      await sleep(
        Math.max(options.gapMs, Math.ceil(1.2 * Math.max(1500, 3 * save) + 2 * save + 500)),
      );
      const traffic = trafficBetween(before, await nodeTraffic(nodes));
      if (counted && (i + 1 - options.warmUp) % options.floorEvery === 0) {
        floors.push(
          await run(floorPage, deliveryPage.floorRound, {
            nodes: nodeUrls,
            token: floorToken,
            roomId: room.entry.id,
            floorId,
            timeoutMs: PROBE_TIMEOUT_MS,
          }),
        );
        await sleep(Math.min(options.gapMs, 200));
      }
      if (!counted) continue;
      const record = {
        n: i + 1 - options.warmUp,
        deliveredMs: receiverStamps.drawn - senderStamps.enter,
        paintedMs: receiverStamps.painted - senderStamps.enter,
        ownDrawnMs: senderStamps.ownDrawn - senderStamps.enter,
        syncedMs: senderStamps.synced - senderStamps.enter,
        receiverRedraws: receiverStamps.redraws,
        // Only the sender stores: its head on three nodes, and three stores
        // more for each page a seal writes.
        sealed: traffic.stores > 3,
        ...traffic,
      };
      messages.push(record);
      if (record.n % 10 === 0 || record.n === 1) {
        process.stdout.write(
          `  ${tag} ${record.n}/${options.sends}: ${fixed(record.deliveredMs)} ms` +
            ` (sender synced after ${fixed(record.syncedMs)} ms; ${fixed(traffic.sentBytes / 1024)} KiB sent,` +
            ` ${fixed(traffic.receivedBytes / 1024)} KiB received)\n`,
        );
      }
    }
    const skewAfter = await skew();
    const loadAfter = loadAverage();
    await run(floorPage, deliveryPage.floorStop);

    // Every message sent is in the stored room (head and pages), once.
    const back = await readRoom({
      urls: world.urls,
      token: world.seederToken,
      chatId: room.entry.id,
      keys: room.keys,
    });
    const stored = new Set(back.messages.map((m) => m.text));
    const missing = texts.filter((t) => !stored.has(t)).length;
    if (missing || back.messages.length !== size + texts.length) {
      throw new Error(
        `the stored room holds ${back.messages.length} messages, not ${size + texts.length}` +
          ` (${missing} of the ${texts.length} sent missing)`,
      );
    }

    const s = {
      delivered: stats(messages.map((m) => m.deliveredMs)),
      painted: stats(messages.map((m) => m.paintedMs)),
      ownDrawn: stats(messages.map((m) => m.ownDrawnMs)),
      synced: stats(messages.map((m) => m.syncedMs)),
      sentKiB: stats(messages.map((m) => m.sentBytes / 1024)),
      receivedKiB: stats(messages.map((m) => m.receivedBytes / 1024)),
      stores: stats(messages.map((m) => m.stores)),
      reads: stats(messages.map((m) => m.reads)),
      floorSave: stats(floors.map((f) => f.saveMs)),
      floorNotify: stats(floors.map((f) => f.notifyMs)),
      floorUpdateAfterStart: stats(floors.map((f) => f.updateAfterStartMs)),
      floorLoad: stats(floors.map((f) => f.loadMs)),
      floor: stats(floors.map((f) => f.saveMs + f.notifyMs + f.loadMs)),
    };
    return {
      room: room.sizes,
      roomAtEnd: {
        messages: back.messages.length,
        headMessages: back.head.messages.length,
        pages: back.entries.length,
      },
      seals: messages.filter((m) => m.sealed).length,
      floorPacketChars: stats(floors.map((f) => f.packetChars)),
      chromium: browser.version(),
      stats: s,
      ratios: {
        medianDeliveredOverFloor: ratio(s.delivered?.median, s.floor?.median),
        p95DeliveredOverFloor: ratio(s.delivered?.p95, s.floor?.p95),
      },
      clockSkewMs: { before: skewBefore, after: skewAfter },
      load: { before: loadBefore, after: loadAfter },
      messages,
      floors,
      pageErrors: errors,
    };
  } finally {
    await browser.close();
  }
}

function formatDelivery(result) {
  const { stats: s, ratios: r } = result;
  const cell = (st, digits = 0) =>
    st
      ? `${fixed(st.median, digits).padStart(6)} ${fixed(st.p95, digits).padStart(6)} ${fixed(st.max, digits).padStart(6)}   [${fixed(st.min, digits)}–${fixed(st.max, digits)}]`
      : '—';
  const lines = [];
  lines.push(
    `delivery: two pages of one room (${options.form} form) in Chromium ${result.chromium}, three local nodes;` +
      ` the room held ${result.room.messages} messages at the start (head ${result.room.headMessages},` +
      ` ${result.room.pages} pages), ${result.roomAtEnd.messages} at the end (head ${result.roomAtEnd.headMessages},` +
      ` ${result.roomAtEnd.pages} pages)`,
  );
  lines.push(
    `times in ms over ${s.delivered?.n ?? 0} messages and ${s.floor?.n ?? 0} floor rounds` +
      ` (floor record: the room's head, ${fixed((result.floorPacketChars?.median ?? NaN) / 1024)} KiB of packet text);` +
      ` messages that sealed: ${result.seals}`,
  );
  lines.push(`${''.padEnd(58)}median    p95    max   [min–max]`);
  const row = (label, st, digits) => lines.push(`  ${label.padEnd(56)}${cell(st, digits)}`);
  row("Enter (sender) → bubble in the receiver's document", s.delivered);
  row('Enter (sender) → that bubble painted', s.painted);
  row("Enter → sender's own bubble drawn", s.ownDrawn);
  row('Enter → sender\'s sync line "Synced"', s.synced);
  row('floor: head store (encrypt, 3 POSTs answered)', s.floorSave);
  row('floor: "data: UPDATE" after the store started', s.floorUpdateAfterStart);
  row('floor: "data: UPDATE" after the store answered', s.floorNotify);
  row('floor: head load (3 GETs, join, decrypt, parse)', s.floorLoad);
  row('floor: store + notification + load', s.floor);
  lines.push(
    `  ${'delivery / floor (median, p95)        aim ≤ 2'.padEnd(56)}${times(r.medianDeliveredOverFloor).padStart(6)} ${times(r.p95DeliveredOverFloor).padStart(6)}`,
  );
  row('KiB stored per message (all nodes)', s.sentKiB);
  row('KiB read per message (all nodes, both pages)', s.receivedKiB);
  row('stores per message', s.stores);
  row('reads per message', s.reads);
  const skews = ['before', 'after']
    .map(
      (w) => `${w} ${fixed(result.clockSkewMs[w].sender - result.clockSkewMs[w].receiver, 2)} ms`,
    )
    .join(', ');
  lines.push(`  clocks of the two pages (sender − receiver, against Date.now()): ${skews}`);
  lines.push(
    `  load average (1, 5, 15 min): before ${result.load.before.join(' ')}, after ${result.load.after.join(' ')}`,
  );
  return lines.join('\n');
}

// ================================================================== memory ==
// Process trees from /proc (testkit/process-memory.mjs), as
// bench/startup_memory reads them.

// The page's state as the memory runs follow it, from any driver.
const memoryPage = {
  // `newest`: the text of the room's newest message, which the room shown
  // has drawn.
  state: ({ newest } = {}) => {
    const shown = (id) => {
      const element = document.getElementById(id);
      return (
        Boolean(element) &&
        element.getClientRects().length > 0 &&
        getComputedStyle(element).visibility !== 'hidden'
      );
    };
    return {
      ready: document.readyState === 'complete',
      login: shown('manual-token-input'),
      unlock: shown('master-password'),
      items: document.querySelectorAll('#chat-list-container .chat-list-item').length,
      handle: shown('handle-input'),
      chat: getComputedStyle(document.getElementById('chat-app')).display !== 'none',
      newestShown:
        newest === undefined ||
        Boolean(
          document
            .getElementById('messages-wrapper')
            .lastElementChild?.textContent.includes(newest),
        ),
    };
  },
  // One step back through the room: the message list scrolled to its top,
  // then two frames for the list to slide its window or ask for an older
  // page. A watch of the "Loading older messages…" mark (installed on the
  // first step) counts the pages asked for (`shown`) and drawn (`gone`),
  // and notes the oldest bubble drawn when each was asked for.
  scrollStep: async ({ scroll }) => {
    const mark = document.getElementById('messages-loading');
    const list = document.getElementById('chat-messages-container');
    const wrapper = document.getElementById('messages-wrapper');
    let watch = window.__benchScroll;
    if (!watch) {
      watch = window.__benchScroll = { shown: 0, gone: 0, loading: false, tops: [] };
      if (mark) {
        new MutationObserver(() => {
          const loading = mark.textContent !== '';
          if (loading && !watch.loading) {
            watch.shown += 1;
            watch.tops.push(wrapper.firstElementChild?.textContent ?? '');
          }
          if (!loading && watch.loading) watch.gone += 1;
          watch.loading = loading;
        }).observe(mark, { childList: true, characterData: true, subtree: true });
      }
    }
    if (scroll) list.scrollTop = 0;
    for (let i = 0; i < 2; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    return {
      marked: Boolean(mark),
      shown: watch.shown,
      gone: watch.gone,
      loading: watch.loading,
      tops: watch.tops,
      scrollTop: list.scrollTop,
      bubbles: wrapper.children.length,
    };
  },
  rect: (selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  },
  fillAndSubmit: ({ selector, text }) => {
    const field = document.querySelector(selector);
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.form.requestSubmit();
    return true;
  },
  clickRoom: () => {
    document.querySelector('#chat-list-container .chat-list-item').click();
    return true;
  },
};

// The steps from the page asking for the token to the room shown: where to
// click (the field or item), what to type, the state that comes next.
function memorySteps(account) {
  return [
    {
      name: 'token',
      selector: '#manual-token-input',
      text: account.token,
      ready: (s) => s.ready && s.login,
    },
    {
      name: 'master password',
      selector: '#master-password',
      text: account.masterPassword,
      ready: (s) => s.unlock && !s.login,
    },
    { name: 'room', selector: '#chat-list-container .chat-list-item', ready: (s) => s.items === 1 },
    { name: 'display name', selector: '#handle-input', text: 'ana', ready: (s) => s.handle },
    { name: 'room shown', ready: (s) => s.chat && s.newestShown },
  ];
}

// A point inside an element for the shipped program's pointer: a little in
// from its left edge, half way down (clear of placeholder text).
const samplePoint = (rect) => ({
  x: Math.round(rect.x + 6),
  y: Math.round(rect.y + rect.height / 2),
});

async function xdotool(env, args) {
  await execFileAsync('xdotool', args, { env, timeout: 30000 });
}

// The colour of the screen at (x, y), from a screenshot.
async function screenColour(env, folder, x, y) {
  const file = path.join(folder, 'probe.png');
  await screenshotScreen(env, file);
  return (await readImage(file)).pixel(x, y);
}

// Scrolls the room shown back (`page(fn, arg)` runs a page function) until
// `plan.loads` older pages have been read and drawn: the list set to its top
// again and again, each page awaited until its loading mark has gone. The
// oldest bubble drawn when each page was asked for must be the one `plan`
// expects there (the oldest message loaded before it).
async function scrollBack(page, plan, what) {
  const started = Date.now();
  let state = await page(memoryPage.scrollStep, { scroll: false });
  if (!state.marked) throw new Error(`${what}: the page has no loading mark (#messages-loading)`);
  let scrolls = 0;
  let idle = 0;
  while (state.gone < plan.loads) {
    if (Date.now() - started > SCROLL_TIMEOUT_MS) {
      throw new Error(
        `${what}: ${state.gone} of ${plan.loads} older pages read within ${SCROLL_TIMEOUT_MS} ms`,
      );
    }
    const gone = state.gone;
    const scroll = !state.loading;
    state = await page(memoryPage.scrollStep, { scroll });
    if (scroll) scrolls += 1;
    idle = state.gone > gone || state.loading ? 0 : idle + 1;
    if (idle > IDLE_SCROLLS) {
      throw new Error(
        `${what}: no older page asked for in ${IDLE_SCROLLS} scrolls to the top` +
          ` (${state.gone} of ${plan.loads} read; scrollTop ${state.scrollTop})`,
      );
    }
  }
  const wrong = plan.tops.findIndex((text, k) => !state.tops[k]?.includes(text));
  if (wrong !== -1) {
    throw new Error(
      `${what}: when page ${wrong + 1} was asked for, the oldest bubble was not the oldest message loaded` +
        ` ("${state.tops[wrong]?.slice(0, 60)}" for "${plan.tops[wrong].slice(0, 40)}")`,
    );
  }
  return {
    pages: state.gone,
    messagesLoaded: plan.loaded,
    scrolls,
    ms: Date.now() - started,
    bubbles: state.bubbles,
  };
}

// Memory of one program: `launch()` starts it and resolves to {root,
// others(), drive(), scrollBack?(plan), end()}: drive() goes from the token
// to the room shown; scrollBack() (for the programs driven by scripts)
// reads older pages as `plan` says (see scrollPlan).
async function measureProgram(name, launch, nodes, screenshot, plan) {
  const record = { program: name, loadBefore: loadAverage() };
  const launched = await launch();
  let failed = false;
  try {
    record.idle = await launched.whenIdle();
    await sleep(options.settleMs);
    record.idle.memory = treeMemory(launched.root, launched.others?.());
    await launched.drive();
    await untilStreams(nodes, 1, `${name}: the room's three listen streams`);
    await sleep(options.settleMs);
    record.open = { memory: treeMemory(launched.root, launched.others?.()) };
    record.open.streams = (await allMetrics(nodes)).map((m) => m.streams);
    if (plan.loads > 0 && launched.scrollBack) {
      const scrolled = await launched.scrollBack(plan);
      await sleep(options.settleMs);
      record.scrolled = { ...scrolled, memory: treeMemory(launched.root, launched.others?.()) };
    }
    if (screenshot) {
      await screenshotScreen(launched.env, screenshot);
      record.screenshot = screenshot;
    }
    record.loadAfter = loadAverage();
    process.stdout.write(
      `  ${name}: PSS idle ${fixed(record.idle.memory.pssKb / 1024, 1)} MB, ` +
        `room open ${fixed(record.open.memory.pssKb / 1024, 1)} MB` +
        (record.open.memory.footprintKb
          ? ` (resident, each page once: ${fixed(record.open.memory.footprintKb / 1024, 1)} MB)`
          : '') +
        (record.scrolled
          ? `, scrolled back ${record.scrolled.messagesLoaded} messages (${record.scrolled.pages} pages,` +
            ` ${fixed(record.scrolled.ms / 1000, 1)} s) ${fixed(record.scrolled.memory.pssKb / 1024, 1)} MB`
          : '') +
        `; load ${record.loadAfter.join(' ')}\n`,
    );
    return record;
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    await launched.end();
    // The next program starts with no stream open.
    await untilStreams(nodes, 0, `${name}: its listen streams to close once it ended`).catch(
      (error) => {
        if (!failed) throw error;
      },
    );
  }
}

// The test variant under WebKitWebDriver. Besides its memory it gives where
// each field is on the screen and how it looks, for the shipped program.
function webDriverLaunch(display, world, account, view, layout) {
  return async () => {
    const args = ['--automation', ...world.programArgs];
    const driver = await startWebDriver(display.env);
    let session;
    try {
      session = await driver.newSession(path.join(options.hubDir, 'vondrel-hub-webdriver'), args);
    } catch (error) {
      await driver.stop();
      throw error;
    }
    const page = (fn, arg) => inPage(session, `return (${fn.toString()})(args[0]);`, [arg]);
    const steps = memorySteps(account);
    return {
      root: session.program.pid,
      env: display.env,
      async whenIdle() {
        await waitUntil(
          async () => steps[0].ready(await page(memoryPage.state, view)),
          'webdriver: the token field',
        );
        return {};
      },
      async drive() {
        const window = await waitForWindowOf(display.env, session.program.pid);
        const frame = await windowGeometry(display.env, window);
        const content = await session.windowRect();
        layout.offset = { x: content.x - frame.x, y: content.y - frame.y };
        layout.steps = [];
        for (const [k, step] of steps.entries()) {
          await waitUntil(
            async () => step.ready(await page(memoryPage.state, view)),
            `webdriver: step "${step.name}"`,
          );
          if (!step.selector) break;
          const point = samplePoint(await page(memoryPage.rect, step.selector));
          const colour = await screenColour(
            display.env,
            display.folder,
            content.x + point.x,
            content.y + point.y,
          );
          layout.steps.push({
            name: step.name,
            point,
            colour,
            text: step.text,
            next: steps[k + 1].name,
          });
          if (step.text !== undefined)
            await page(memoryPage.fillAndSubmit, { selector: step.selector, text: step.text });
          else await page(memoryPage.clickRoom);
        }
      },
      scrollBack: (plan) => scrollBack(page, plan, 'webdriver'),
      end: () => driver.stop(),
    };
  };
}

// The shipped program, started as a user starts it and driven from outside:
// the pointer and the keyboard through xdotool at the places the test
// variant showed, each step once the screen there looks as it did there.
function shippedLaunch(display, world, layout) {
  return async () => {
    const program = new Launched(path.join(options.hubDir, 'vondrel-hub'), [], {
      env: display.env,
    });
    let frame;
    const onScreen = (point) => ({
      x: frame.x + layout.offset.x + point.x,
      y: frame.y + layout.offset.y + point.y,
    });
    const looksAsExpected = async (step) => {
      const at = onScreen(step.point);
      return (
        colourDistance(await screenColour(display.env, display.folder, at.x, at.y), step.colour) <=
        24
      );
    };
    const stillRunning = () => {
      if (!program.running()) throw new Error(`the shipped program ended\n${program.describe()}`);
    };
    return {
      root: program.pid,
      env: display.env,
      async whenIdle() {
        frame = await windowGeometry(display.env, await waitForWindowOf(display.env, program.pid));
        await waitUntil(
          async () => {
            stillRunning();
            return looksAsExpected(layout.steps[0]);
          },
          'shipped: the token field on the screen',
          STEP_TIMEOUT_MS,
          300,
        );
        return {};
      },
      async drive() {
        let readsBefore = null;
        for (const step of layout.steps) {
          if (step.name === 'room') {
            // The keychain is read after the key derivation; the list is
            // drawn from it.
            await waitUntil(
              async () => (await allMetrics(world.nodes)).every((m, k) => m.reads > readsBefore[k]),
              'shipped: the keychain read from the nodes',
            );
          }
          await waitUntil(
            async () => {
              stillRunning();
              return looksAsExpected(step);
            },
            `shipped: the screen at "${step.name}" to look as in the test variant`,
            STEP_TIMEOUT_MS,
            300,
          );
          if (step.name === 'master password')
            readsBefore = (await allMetrics(world.nodes)).map((m) => m.reads);
          const at = onScreen(step.point);
          await xdotool(display.env, [
            'mousemove',
            '--sync',
            String(at.x),
            String(at.y),
            'click',
            '1',
          ]);
          if (step.text !== undefined) {
            await sleep(150);
            await xdotool(display.env, ['type', '--delay', '8', '--', step.text]);
            await xdotool(display.env, ['key', 'Return']);
          }
          // The next step's screen check follows the click or the Enter.
          await sleep(300);
        }
      },
      async end() {
        await program.end();
      },
    };
  };
}

// Chromium in app mode on the same display, showing the web app from the
// loopback server, driven through its DevTools socket (closed before the
// memory is read).
function chromiumLaunch(display, world, account, view) {
  return async () => {
    const profile = fs.mkdtempSync(path.join(display.folder, 'chromium-profile-'));
    // No offer to save the master password: its bubble would cover the room.
    fs.mkdirSync(path.join(profile, 'Default'));
    fs.writeFileSync(
      path.join(profile, 'Default', 'Preferences'),
      JSON.stringify({
        credentials_enable_service: false,
        profile: { password_manager_enabled: false },
      }),
    );
    const browser = new Launched(
      options.chromium,
      appModeArgs(`${world.server.origin}/index.html`, profile, { devTools: true }),
      { env: display.env },
    );
    let devTools;
    let target;
    const ended = async () => {
      devTools?.close();
      await browser.end();
      killAll(processesNaming(profile));
    };
    try {
      const waits = { timeoutMs: STEP_TIMEOUT_MS, intervalMs: 100 };
      const port = await devToolsPort(profile, waits);
      target = await pageTarget(port, world.server.origin, waits);
      devTools = await DevTools.connect(target.webSocketDebuggerUrl);
    } catch (error) {
      await ended();
      throw error;
    }
    const page = (fn, arg) => devTools.evaluate(`(${fn.toString()})(${JSON.stringify(arg)})`);
    const steps = memorySteps(account);
    return {
      root: browser.pid,
      others: () => processesNaming(profile),
      env: display.env,
      async whenIdle() {
        await waitUntil(
          async () => steps[0].ready(await page(memoryPage.state, view)),
          'Chromium: the token field',
        );
        return {};
      },
      async drive() {
        for (const step of steps) {
          await waitUntil(
            async () => step.ready(await page(memoryPage.state, view)),
            `Chromium: step "${step.name}"`,
          );
          if (!step.selector) break;
          if (step.text !== undefined)
            await page(memoryPage.fillAndSubmit, { selector: step.selector, text: step.text });
          else await page(memoryPage.clickRoom);
        }
        devTools.close();
        devTools = null;
      },
      // The socket is open only while the list is scrolled.
      async scrollBack(plan) {
        devTools = await DevTools.connect(target.webSocketDebuggerUrl);
        try {
          return await scrollBack(page, plan, 'Chromium');
        } finally {
          devTools.close();
          devTools = null;
        }
      },
      end: ended,
    };
  };
}

// What scrolling back through `room` reads: `loads` pages, the newest first,
// until `--scroll-back` messages older than the newest are loaded (or the
// room has no more); `loaded`, the messages loaded then; `tops`, the text of
// the oldest message loaded before each page.
function scrollPlan(room) {
  const count = room.sizes.messages;
  const want = Math.min(options.scrollBack, Math.max(0, count - 1)) + 1;
  let loaded = Math.min(count, room.sizes.headMessages);
  const tops = [];
  while (options.scrollBack > 0 && loaded < want && tops.length < room.entries.length) {
    tops.push(room.texts[count - loaded]);
    loaded += room.entries[room.entries.length - tops.length].n;
  }
  return { loads: tops.length, loaded, tops };
}

async function memoryPart(world, stem, room) {
  await untilStreams(world.nodes, 0, 'the listen streams of the pages before to close');
  await room.restore();
  const size = room.sizes.messages;
  const account = await prepareAccount(world, `memory-user-${size}`, [room.entry]);
  const view = { newest: room.texts.at(-1) };
  const plan = scrollPlan(room);
  const display = await startDisplay({ width: 1280, height: 800 });
  const records = [];
  const failures = [];
  const skipped = [];
  const layout = {};
  try {
    const shot = (name, round) =>
      round === 1
        ? path.join(options.out, `${stem}${SIZES.length > 1 ? `-${size}` : ''}-${name}.png`)
        : undefined;
    const programs = {
      webdriver: (round) =>
        measureProgram(
          'vondrel-hub-webdriver',
          webDriverLaunch(display, world, account, view, layout),
          world.nodes,
          shot('webdriver', round),
          plan,
        ),
      shipped: (round) =>
        measureProgram(
          'vondrel-hub',
          shippedLaunch(display, world, layout),
          world.nodes,
          shot('shipped', round),
          plan,
        ),
      chromium: (round) =>
        measureProgram(
          'chromium --app',
          chromiumLaunch(display, world, account, view),
          world.nodes,
          shot('chromium', round),
          plan,
        ),
    };
    const chosen = (name) => options.memoryPrograms.includes(name);
    for (let round = 1; round <= options.memoryRounds && !pastDeadline(); round++) {
      // The test variant before the shipped program: it shows where to click.
      const ours = ['webdriver', ...(world.defaultPorts ? ['shipped'] : [])].filter(chosen);
      const theirs = ['chromium'].filter(chosen);
      const order = round % 2 ? [...ours, ...theirs] : [...theirs, ...ours];
      for (const name of order) {
        if (pastDeadline()) break;
        if (name === 'shipped' && !layout.steps) {
          failures.push({
            program: name,
            round,
            error: 'not run: the test variant gave no layout',
          });
          continue;
        }
        process.stdout.write(`memory ${size}, round ${round}: ${name}\n`);
        try {
          records.push({ round, key: name, ...(await programs[name](round)) });
        } catch (error) {
          process.stdout.write(`  ${name}: failed: ${error.stack ?? error}\n`);
          failures.push({ program: name, round, error: String(error.stack ?? error) });
        }
      }
    }
    if (!world.defaultPorts && chosen('shipped')) {
      skipped.push(
        "vondrel-hub (shipped): not run, the build's node ports were taken and it talks to those only",
      );
    }
  } finally {
    await display.stop();
  }

  const summary = {};
  for (const key of PROGRAMS) {
    const mine = records.filter((r) => r.key === key);
    if (!mine.length) continue;
    const mb = (pick) => stats(mine.map((r) => (pick(r) ?? NaN) / 1024));
    summary[key] = {
      idlePss: mb((r) => r.idle.memory.pssKb),
      openPss: mb((r) => r.open.memory.pssKb),
      scrolledPss: mb((r) => r.scrolled?.memory.pssKb),
      idleFootprint: mb((r) => r.idle.memory.footprintKb),
      openFootprint: mb((r) => r.open.memory.footprintKb),
      scrolledFootprint: mb((r) => r.scrolled?.memory.footprintKb),
    };
  }
  const versus = (key, metric) =>
    ratio(summary[key]?.[metric]?.median, summary.chromium?.[metric]?.median);
  return {
    room: room.sizes,
    scrollBack: { asked: options.scrollBack, pages: plan.loads, messagesLoaded: plan.loaded },
    versions: {
      chromium: debianVersion('chromium'),
      webkitgtk: debianVersion('libwebkit2gtk-4.1-0'),
    },
    nodesOnBuildPorts: world.defaultPorts,
    summary,
    ratios: {
      shippedOpenPss: versus('shipped', 'openPss'),
      shippedOpenFootprint: versus('shipped', 'openFootprint'),
      webdriverOpenPss: versus('webdriver', 'openPss'),
      webdriverOpenFootprint: versus('webdriver', 'openFootprint'),
      webdriverScrolledPss: versus('webdriver', 'scrolledPss'),
      webdriverScrolledFootprint: versus('webdriver', 'scrolledFootprint'),
      shippedIdlePss: versus('shipped', 'idlePss'),
      webdriverIdlePss: versus('webdriver', 'idlePss'),
    },
    layout,
    records,
    failures,
    skipped,
  };
}

function formatMemory(result) {
  const { summary, ratios: r } = result;
  const lines = [];
  const scroll = result.scrollBack;
  lines.push(
    `memory: room of ${result.room.messages} messages (${options.form} form) open, three listen streams running;` +
      (scroll.pages
        ? ` scrolled back: ${scroll.pages} older pages read, ${scroll.messagesLoaded} messages loaded`
        : ' not scrolled back (no older page)') +
      `; MB, median [min–max] over the launches`,
  );
  const cell = (st) =>
    st && Number.isFinite(st.median)
      ? `${fixed(st.median, 1)} [${fixed(st.min, 1)}–${fixed(st.max, 1)}]`
      : '—';
  const header = [
    '',
    'PSS, page idle',
    'PSS, room open',
    'PSS, scrolled back',
    'resident once, idle',
    'resident once, open',
    'resident once, back',
  ];
  const widths = [40, 22, 22, 22, 22, 22, 22];
  const row = (cells) =>
    lines.push(
      cells
        .map((c, i) => String(c).padEnd(widths[i]))
        .join('')
        .trimEnd(),
    );
  row(header);
  const names = {
    shipped: '  vondrel-hub (shipped, xdotool)',
    webdriver: '  vondrel-hub-webdriver --automation',
    chromium: '  chromium --app (DevTools port)',
  };
  for (const key of PROGRAMS) {
    const s = summary[key];
    if (!s) continue;
    row([
      `${names[key]} ×${s.idlePss?.n ?? 0}`,
      cell(s.idlePss),
      cell(s.openPss),
      cell(s.scrolledPss),
      cell(s.idleFootprint),
      cell(s.openFootprint),
      cell(s.scrolledFootprint),
    ]);
  }
  const pair = (pss, footprint) => `PSS ${times(pss)}, resident once ${times(footprint)}`;
  if (summary.shipped)
    lines.push(
      `  shipped / chromium, room open:   ${pair(r.shippedOpenPss, r.shippedOpenFootprint)}   (aim ≤ 0.5)`,
    );
  if (summary.webdriver) {
    lines.push(
      `  webdriver / chromium, room open: ${pair(r.webdriverOpenPss, r.webdriverOpenFootprint)}`,
    );
    lines.push(
      `  webdriver / chromium, scrolled:  ${pair(r.webdriverScrolledPss, r.webdriverScrolledFootprint)}`,
    );
  }
  const idle = [
    ['shipped', r.shippedIdlePss],
    ['webdriver', r.webdriverIdlePss],
  ]
    .filter(([key]) => summary[key])
    .map(([key, v]) => `${key} ${times(v)}`)
    .join(', ');
  lines.push(
    `  page idle = the page loaded and asking for the token; PSS / chromium idle: ${idle}`,
  );
  for (const note of result.skipped) lines.push(`  ${note}`);
  const loads = result.records.map((rec) => `${rec.key} ${rec.loadBefore.join(' ')}`).join('; ');
  lines.push(`  load average (1, 5, 15 min) at each launch: ${loads}`);
  return lines.join('\n');
}

// The largest room's figures over the smallest's, per part.
function sizeRatios(bySize) {
  const sizes = Object.keys(bySize)
    .map(Number)
    .sort((a, b) => a - b);
  if (sizes.length < 2) return null;
  const [small, large] = [bySize[sizes[0]], bySize[sizes.at(-1)]];
  const delivery = (name, field = 'median') =>
    ratio(large.delivery?.stats[name]?.[field], small.delivery?.stats[name]?.[field]);
  const memory = (key, metric) =>
    ratio(
      large.memory?.summary[key]?.[metric]?.median,
      small.memory?.summary[key]?.[metric]?.median,
    );
  return {
    smallest: sizes[0],
    largest: sizes.at(-1),
    delivered: delivery('delivered'),
    deliveredP95: delivery('delivered', 'p95'),
    floor: delivery('floor'),
    receivedKiB: delivery('receivedKiB'),
    sentKiB: delivery('sentKiB'),
    memory: Object.fromEntries(
      PROGRAMS.map((key) => [
        key,
        {
          openPss: memory(key, 'openPss'),
          scrolledPss: memory(key, 'scrolledPss'),
          openFootprint: memory(key, 'openFootprint'),
          scrolledFootprint: memory(key, 'scrolledFootprint'),
        },
      ]),
    ),
  };
}

function formatSizeRatios(r) {
  const lines = [`${r.largest} / ${r.smallest} messages (medians):`];
  lines.push(
    `  delivery ${times(r.delivered)} (p95 ${times(r.deliveredP95)}; aim flat, ≤ 1.2), floor ${times(r.floor)},` +
      ` KiB stored ${times(r.sentKiB)}, KiB read ${times(r.receivedKiB)}`,
  );
  for (const key of PROGRAMS) {
    const m = r.memory[key];
    if (!Object.values(m).some(Number.isFinite)) continue;
    lines.push(
      `  memory, ${key}: PSS open ${times(m.openPss)}, scrolled back ${times(m.scrolledPss)}` +
        ` (aim ≤ 1.1); resident once open ${times(m.openFootprint)}, scrolled back ${times(m.scrolledFootprint)}`,
    );
  }
  return lines.join('\n');
}

// ==================================================================== main ==

async function main() {
  const stem = `live_room${options.label ? `-${options.label}` : ''}`;
  fs.mkdirSync(options.out, { recursive: true });
  const loadBefore = loadAverage();
  const overrides = {};
  const server = await serveFolder(options.www, { overrides });
  const dir = await TempDir.create();
  let nodes = [];
  const output = {
    date: new Date().toISOString(),
    options: { ...options, messages: SIZES },
    machine: { cpus: os.cpus().length, cpuModel: os.cpus()[0]?.model, loadBefore },
    bytesCounted:
      "at the nodes (/metrics): vondrel_store_bytes_total (bodies of the stores taken) as stored, vondrel_read_bytes_total (bodies of the reads answered) as read, summed over the three nodes from before a message's Enter to after the sender's check of the stored head; both pages' reads count",
    bySize: {},
  };
  const failures = [];
  const tables = [];
  try {
    const secret = await createSecret(dir.path);
    const started = await startNodes(dir, secret, [server.origin, PROGRAM_ORIGIN]);
    nodes = started.nodes;
    const urls = nodes.map((node) => node.url);
    const world = {
      nodes,
      secret,
      server,
      overrides,
      defaultPorts: started.defaultPorts,
      urls,
      seederToken: await issueToken(secret, 'bench-seeder'),
      programArgs: [],
    };
    overrides['/js/config.js'] = configModule(urls);
    if (!started.defaultPorts) {
      // The page as built names the build's node origins; on other ports its
      // policy and settings are replaced, for the program through the test
      // variant's seams.
      world.programArgs = await argsForNodes(dir.path, urls);
      overrides['/index.html'] = fs.readFileSync(dir.join('index.html'), 'utf8');
    }
    output.nodes = { urls, buildPorts: started.defaultPorts };
    process.stdout.write(
      `nodes: ${urls.join(', ')}; page server ${server.origin}; load ${loadBefore.join(' ')}\n`,
    );

    const parts = ['delivery', 'memory'].filter((part) => options.parts.includes(part));
    let blocksLeft = SIZES.length * parts.length;
    for (const size of SIZES) {
      if (Date.now() > deadline) {
        failures.push({ part: `room ${size}`, error: 'not started: past --max-minutes' });
        blocksLeft -= parts.length;
        continue;
      }
      const result = (output.bySize[size] = {});
      process.stdout.write(`room of ${size} messages (${options.form}): writing it\n`);
      let room;
      try {
        room = await prepareRoom(world, `Live room ${size}`, size, 31);
      } catch (error) {
        process.stdout.write(`room of ${size}: failed: ${error.stack ?? error}\n`);
        failures.push({ part: `room ${size}`, error: String(error.stack ?? error) });
        blocksLeft -= parts.length;
        continue;
      }
      result.room = room.sizes;
      process.stdout.write(
        `  written in ${room.sizes.preparedInS} s: head ${room.sizes.headMessages} messages, ${room.sizes.pages} pages\n`,
      );
      for (const part of parts) {
        blockDeadline = Date.now() + (deadline - Date.now()) / blocksLeft;
        blocksLeft -= 1;
        if (Date.now() > deadline) {
          failures.push({ part: `${part} ${size}`, error: 'not started: past --max-minutes' });
          continue;
        }
        try {
          if (part === 'delivery') {
            process.stdout.write(
              `delivery ${size}: ${options.sends} messages (+${options.warmUp} not counted)\n`,
            );
            result.delivery = await deliveryPart(world, room);
            tables.push(formatDelivery(result.delivery));
          } else {
            process.stdout.write(`memory ${size}\n`);
            result.memory = await memoryPart(world, stem, room);
            tables.push(formatMemory(result.memory));
            for (const f of result.memory.failures) failures.push({ part: `memory ${size}`, ...f });
          }
        } catch (error) {
          process.stdout.write(`${part} ${size}: failed: ${error.stack ?? error}\n`);
          failures.push({ part: `${part} ${size}`, error: String(error.stack ?? error) });
        }
      }
    }
  } finally {
    for (const node of nodes) await node.stop();
    await server.close();
    await dir.remove();
  }

  output.sizeRatios = sizeRatios(output.bySize);
  if (output.sizeRatios) tables.push(formatSizeRatios(output.sizeRatios));
  output.machine.loadAfter = loadAverage();
  output.durationS = Math.round((Date.now() - startedAt) / 1000);
  output.failures = failures;
  const table = tables.length ? tables.join('\n\n') : '(no part finished)';
  const jsonFile = path.join(options.out, `${stem}.json`);
  const textFile = path.join(options.out, `${stem}.txt`);
  fs.writeFileSync(jsonFile, JSON.stringify(output, null, 2) + '\n');
  fs.writeFileSync(textFile, table + '\n');
  console.log(`\n${table}\n`);
  console.log(`written to ${jsonFile} and ${textFile}`);
  if (failures.length) {
    console.log(
      `failures: ${failures.map((f) => `${f.part}${f.program ? ` ${f.program}` : ''}: ${f.error.split('\n')[0]}`).join('; ')}`,
    );
    process.exitCode = 1;
  }
}

await main();
