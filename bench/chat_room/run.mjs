#!/usr/bin/env node
// Chat rooms of several sizes (1,000 to 100,000 messages) in the page, in
// Debian's Chromium and in the desktop program, against three local storage
// nodes, in the form of sealed pages (a head with the newest messages and
// the list of pages) or as one record (the form before pages):
//
//   open   the first opening of the room in a fresh session: click on the
//          room in the chat list → the newest message drawn and painted
//          (the page's key derivation and load included)
//   send   Enter in the message field → the own bubble drawn and painted
//          (in frames) → the sync line reads "Synced"; with the bytes the
//          nodes took and answered for it
//
// and, in the same page of the same engine, the floor those two stand on,
// written out plainly (the page's own fetch in Chromium, the host's HTTP
// bridge in the desktop program, as the client itself uses):
//
//   load   the head: three GETs, joining the parts, AES-GCM, JSON parse
//   key    one Argon2id derivation of the room key
//   store  the head: JSON text, AES-GCM encryption, the three POSTs
//
// Reported per size: medians, 95th percentiles and maxima, open / (load +
// key), send / store, and per engine the largest size's figures over the
// smallest's. Every wait is bounded; every process started here is ended by
// its id. See bench/README.md for the method.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { debianVersion } from '../../testkit/debian.mjs';
import { buildOptions, checkedValue, LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { fixed, ratio, round, summary, times } from '../../testkit/statistics.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const build = path.join(repoRoot, 'build');

// ---------------------------------------------------------------- options --

const MAX_MESSAGES = 100000;
// A room of one record passes the node's 16 MiB body limit near 60,000.
const MAX_ONE_RECORD = 50000;

const USAGE = `usage: run.mjs [--messages N,N,...] [--form paged|one-record] [--opens N] [--sends N]
               [--engines chromium,webkit] [--max-minutes M] [--label NAME] [--profile]
               [--out DIR] [--www DIR] [--node PATH] [--hub PATH] [--argon2-reference PATH]
               [--chromium PATH]

  --messages LIST   room sizes, comma-separated (default 1000,10000,100000; each 100..${MAX_MESSAGES},
                    at most ${MAX_ONE_RECORD} in the one-record form)
  --form FORM       paged: a head and sealed pages, as the client leaves a room
                    after a seal (default); one-record: every message in one
                    record, the form before pages
  --opens N         measured openings per size and engine, each in a fresh
                    session (default 5, 1..15)
  --sends N         measured sends per size and engine (default 24, 2..300); in
                    the paged form the head is written so that the middle one
                    seals
  --engines LIST    chromium, webkit or both (default chromium,webkit)
  --max-minutes M   the run's time; each size and engine gets an even share of
                    what is left when it starts, and no round starts past its
                    share (default 40, 1..180)
  --label NAME      result files chat_room-NAME.json / .txt
  --profile         also write Chromium CPU profiles of one extra opening and one
                    extra send per size (not counted) to the result folder
  --page-from-www   serve the desktop program's page from --www (every file through
                    its --test-asset seam) instead of the files compiled into it:
                    to measure an interface staged from another commit`;

const options = parseOptions(process.argv.slice(2), {
  usage: USAGE,
  options: {
    ...buildOptions(build, ['www', 'out', 'node', 'hub', 'argon2-reference', 'chromium']),
    messages: { type: 'list', default: ['1000', '10000', '100000'] },
    form: { type: 'choice', default: 'paged', choices: ['paged', 'one-record'] },
    opens: { type: 'integer', default: 5, min: 1, max: 15 },
    sends: { type: 'integer', default: 24, min: 2, max: 300 },
    engines: { type: 'list', default: ['chromium', 'webkit'], choices: ['chromium', 'webkit'] },
    'max-minutes': { type: 'integer', default: 40, min: 1, max: 180 },
    label: LABEL_OPTION,
    profile: { type: 'boolean' },
    'page-from-www': { type: 'boolean' },
  },
});
const SIZES = [
  ...new Set(
    options.messages.map((raw) =>
      checkedValue(
        '--messages',
        {
          type: 'integer',
          min: 100,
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
const { HANDLES, messageText, putRecord, roomRecord, seededRandom, uuidFrom } =
  await import('../../testkit/room-generator.mjs');
const { putRoom, readRoom, headMessagesSealingAt, nodeTraffic, trafficBetween } =
  await import('../../testkit/paged-room.mjs');
const { createSecret, issueToken, NodeProcess } = await import('../../testkit/nodes.mjs');
const { TempDir } = await import('../../testkit/temp-dir.mjs');
const { bounded, waitFor } = await import('../../testkit/wait.mjs');
const { startDisplay } = await import('../../testkit/desktop/display.mjs');
const { inPage } = await import('../../testkit/desktop/page.mjs');
const { startWebDriver } = await import('../../testkit/desktop/webdriver.mjs');
const { argsForNodes } = await import('../../testkit/desktop/test-nodes.mjs');
const { installPlainRecords } = await import('../../testkit/browser/plain-records.mjs');
// Constants of the client, taken from the files the page is served from.
const { KEYCHAIN_SALT } = await import(pathToFileURL(path.join(options.www, 'js/crypto.js')).href);
const { HANDLE_STORAGE_KEY } = await import(
  pathToFileURL(path.join(options.www, 'js/session.js')).href
);

const startedAt = Date.now();
const deadline = startedAt + options.maxMinutes * 60000;

// Bounds for single steps: none of them measures anything. A probe in the
// page gives up before the WebDriver client abandons a command (60 s).
const STEP_TIMEOUT_MS = 120000;
const PROBE_TIMEOUT_MS = 50000;
const SETTLE_MIN_MS = 1000;
const SETTLE_MAX_MS = 30000;
// Sends before the measured ones, in the page left open after the last
// opening: the first save of a page also compiles the save path.
const WARM_UP_SENDS = 1;

// ------------------------------------------------------------- the rooms --

// The user is one of the room's names, so some bubbles are the user's own.
const OWN_HANDLE = HANDLES[0];
const ROOM_SEED = 20240611;

// One room per size, written once and shared by the engines: the pages never
// change, and before each engine the head is stored again as written, so
// each engine meets the room as prepared.
async function prepareRoom(world, count) {
  const random = seededRandom(count);
  const entry = { id: uuidFrom(random), name: 'Bench room', savedPass: `room password ${count}` };
  const keys = await derivedKeys(entry.savedPass, entry.id);
  const started = Date.now();
  const { messages } = await roomRecord({ count, seed: ROOM_SEED, sigKey: keys.sigKey });
  // The head stands where the middle measured send seals it.
  let headMessages;
  if (options.form === 'paged') {
    headMessages = await headMessagesSealingAt(count, WARM_UP_SENDS + Math.ceil(options.sends / 2));
  }
  const room = await putRoom({
    form: options.form,
    urls: world.urls,
    token: world.seederToken,
    chatId: entry.id,
    keys,
    messages,
    headMessages,
  });
  return {
    entry,
    keys,
    ...room,
    newestText: messages.at(-1).text,
    preparedInS: round((Date.now() - started) / 1000, 1),
  };
}

// An account whose keychain names the room: {token, masterPassword}.
async function prepareAccount(world, account, entry) {
  const token = await issueToken(world.secret, account);
  const masterPassword = `master ${account}`;
  const keychainKeys = await derivedKeys(masterPassword, KEYCHAIN_SALT);
  await putRecord(world.urls, token, 'keychain', [entry], keychainKeys.encKey);
  return { token, masterPassword };
}

// ---------------------------------------------------- code run in the page --
// Each function is sent as text and run in the page: it may use nothing from
// this file. Probes keep their state in `window.__benchProbe`.

const page = {
  // A fresh document with the unlock card up; the display name is set so
  // that opening a room goes straight to its messages.
  unlockable: async ({ handleKey, handle }) => {
    const card = document.getElementById('master-password');
    if (window.__benchStale || document.readyState !== 'complete') return false;
    if (!card || card.offsetParent === null) return false;
    sessionStorage.setItem(handleKey, handle);
    return true;
  },

  // Marks the document, so that a fresh one can be told from it.
  markStale: async () => {
    window.__benchStale = true;
    return true;
  },

  // The keychain is open: the empty state shows and the chat list holds `count` items.
  unlocked: async ({ count }) => {
    const empty = document.getElementById('empty-state');
    return (
      getComputedStyle(empty).display !== 'none' &&
      document.querySelectorAll('#chat-list-container .chat-list-item').length === count
    );
  },

  // Arms the opening probe: the click on a chat list item, then the
  // mutation that puts the bubble of the newest message (`newest`, its
  // text) in the list, then the end of the frame that paints it.
  armOpen: async ({ newest, timeoutMs }) => {
    const wrapper = document.getElementById('messages-wrapper');
    const probe = { click: null, inDom: null, painted: null, bubbles: 0 };
    let settle;
    probe.done = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    const onClick = (event) => {
      if (probe.click === null && event.target.closest('.chat-list-item'))
        probe.click = performance.now();
    };
    const observer = new MutationObserver(() => {
      if (probe.click === null || probe.inDom !== null) return;
      const last = wrapper.lastElementChild;
      if (!last || !last.textContent.includes(newest)) return;
      probe.inDom = performance.now();
      probe.bubbles = wrapper.querySelectorAll('.message-bubble').length;
      requestAnimationFrame(() =>
        setTimeout(() => {
          probe.painted = performance.now();
          finish();
        }, 0),
      );
    });
    const timer = setTimeout(
      () =>
        finish(
          new Error(
            `the newest message was not drawn within ${timeoutMs} ms of the click (click seen: ${probe.click !== null})`,
          ),
        ),
      timeoutMs,
    );
    function finish(error) {
      clearTimeout(timer);
      observer.disconnect();
      document.removeEventListener('click', onClick, true);
      if (error) settle.reject(error);
      else settle.resolve();
    }
    document.addEventListener('click', onClick, true);
    observer.observe(wrapper, { childList: true });
    probe.done.catch(() => {});
    window.__benchProbe = probe;
  },

  // Arms the send probe: Enter's keydown in the message field; from it,
  // every animation frame counted until the one that paints the bubble
  // holding `marker` (the frame after the redraw that put it in the list);
  // the sync line's "Saving..." and then "Synced".
  armSend: async ({ marker, timeoutMs }) => {
    const input = document.getElementById('message-input');
    const wrapper = document.getElementById('messages-wrapper');
    const status = document.getElementById('sync-status');
    const probe = {
      enter: null,
      drawn: null,
      painted: null,
      frames: null,
      saving: null,
      synced: null,
      bubbles: 0,
      lines: [],
    };
    let settle;
    probe.done = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    let frames = 0;
    const frame = () => {
      if (probe.painted !== null) return;
      frames += 1;
      if (probe.drawn === null) {
        requestAnimationFrame(frame);
        return;
      }
      probe.frames = frames;
      setTimeout(() => {
        probe.painted = performance.now();
        if (probe.synced !== null) finish();
      }, 0);
    };
    const onKey = (event) => {
      if (event.key !== 'Enter' || probe.enter !== null) return;
      probe.enter = performance.now();
      requestAnimationFrame(frame);
    };
    const holds = (bubble) => bubble && bubble.textContent.includes(marker);
    const bubbles = new MutationObserver(() => {
      if (probe.enter === null || probe.drawn !== null) return;
      if (!holds(wrapper.lastElementChild) && ![...wrapper.children].some(holds)) return;
      probe.drawn = performance.now();
      probe.bubbles = wrapper.children.length;
    });
    const sync = new MutationObserver(() => {
      if (probe.enter === null) return;
      const text = status.textContent;
      probe.lines.push(text);
      if (text === 'Saving...' && probe.saving === null) probe.saving = performance.now();
      if (text === 'Synced' && probe.saving !== null && probe.synced === null) {
        probe.synced = performance.now();
        if (probe.painted !== null) finish();
      } else if (text === 'Save Failed') {
        finish(new Error('the sync line reads "Save Failed"'));
      }
    });
    const timer = setTimeout(
      () =>
        finish(
          new Error(
            `no "Synced" and painted bubble within ${timeoutMs} ms (Enter seen: ${probe.enter !== null}, ` +
              `drawn: ${probe.drawn !== null}, painted: ${probe.painted !== null}; lines: ${probe.lines.join(' | ')})`,
          ),
        ),
      timeoutMs,
    );
    function finish(error) {
      clearTimeout(timer);
      bubbles.disconnect();
      sync.disconnect();
      input.removeEventListener('keydown', onKey, true);
      if (error) settle.reject(error);
      else settle.resolve();
    }
    input.addEventListener('keydown', onKey, true);
    bubbles.observe(wrapper, { childList: true });
    sync.observe(status, { childList: true, characterData: true, subtree: true });
    probe.done.catch(() => {});
    window.__benchProbe = probe;
  },

  // Waits for the armed probe and returns its stamps.
  probeResult: async () => {
    const probe = window.__benchProbe;
    if (!probe) throw new Error('no probe armed');
    await probe.done;
    const { done, ...stamps } = probe;
    return stamps;
  },

  // One Argon2id derivation of the room key with the page's own module; the
  // key is kept for the floor's load and store.
  floorKey: async ({ password, salt }) => {
    const { deriveKeysArgon2 } = await import('/js/crypto.js');
    const start = performance.now();
    const { encKey } = await deriveKeysArgon2(password, salt);
    const ms = performance.now() - start;
    window.__benchFloor = { ...(window.__benchFloor ?? {}), key: encKey };
    return ms;
  },

  // The head's load, written out: three GETs, the parts joined, AES-GCM,
  // JSON (testkit/browser/plain-records.mjs, installed in the page).
  floorLoad: async ({ nodes, token, recordId, expected, bridge }) => {
    const send = bridge ? window.desktopHost.http.fetch : fetch;
    const { key } = window.__benchFloor;
    const start = performance.now();
    const record = await window.__plainRecords.load({ nodes, token, recordId, key, send });
    const ms = performance.now() - start;
    if (expected !== undefined && record.messages.length !== expected) {
      throw new Error(`the floor's load read ${record.messages.length} messages, not ${expected}`);
    }
    window.__benchFloor.record = record;
    return { ms, messages: record.messages.length, pages: record.pages?.length ?? 0 };
  },

  // The head's store, written out: JSON text, AES-GCM, three POSTs of two
  // parts each, into a record of its own (the room is left as it is).
  floorStore: async ({ nodes, token, recordId, bridge }) => {
    const send = bridge ? window.desktopHost.http.fetch : fetch;
    const { key, record } = window.__benchFloor;
    const start = performance.now();
    const packetChars = await window.__plainRecords.store({
      nodes,
      token,
      recordId,
      key,
      value: record,
      send,
    });
    return { ms: performance.now() - start, packetChars };
  },
};

// ------------------------------------------------------------ the engines --

// What the measurement needs of an engine: a fresh session on the page,
// run a page function, click, type.
async function openChromium(server) {
  const browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const errors = [];
  let context = null;
  let tab = null;
  const engine = {
    name: 'chromium',
    title: 'Chromium',
    bridge: false,
    version: browser.version(),
    errors,
    get tab() {
      return tab;
    },
    get context() {
      return context;
    },
    // A new browsing context: nothing of the one before is left.
    fresh: async (token) => {
      await context?.close();
      context = await browser.newContext({
        bypassCSP: true,
        viewport: { width: 1280, height: 800 },
      });
      tab = await context.newPage();
      tab.setDefaultTimeout(STEP_TIMEOUT_MS);
      tab.on('pageerror', (error) => errors.push(String(error)));
      await tab.goto(`${server.origin}/#token=${token}`);
    },
    run: (fn, arg = {}) =>
      bounded(tab.evaluate(fn, arg), STEP_TIMEOUT_MS, `Chromium: the page script ${fn.name}`),
    click: (selector) => tab.click(selector),
    type: async (selector, text) => {
      await tab.fill(selector, text);
      await tab.press(selector, 'Enter');
    },
    close: () => browser.close(),
  };
  return engine;
}

// Every file of the staged interface `www` as the test variant's asset
// arguments, but the entry page and the settings (which the nodes' own
// replace).
function assetArgs(www) {
  return fs
    .readdirSync(www, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(www, path.join(entry.parentPath ?? entry.path, entry.name)))
    .filter((rel) => rel !== 'index.html' && rel !== path.join('js', 'config.js'))
    .map((rel) => `--test-asset=/${rel.split(path.sep).join('/')}=${path.join(www, rel)}`);
}

async function openWebKit(world) {
  // The settings and a page whose policy admits the test nodes (for the
  // page's own listen streams); the bridge may reach them.
  const nodeArgs = await argsForNodes(world.dir.path, world.urls);
  const display = await startDisplay();
  let driver;
  try {
    driver = await startWebDriver(display.env);
    const session = await driver.newSession(options.hub, [
      '--automation',
      ...(options.pageFromWww ? assetArgs(options.www) : []),
      ...nodeArgs,
    ]);
    await session.waitForPageLoad();
    await session.command('POST', '/timeouts', { script: PROBE_TIMEOUT_MS + 8000 });
    const version = `${debianVersion('libwebkit2gtk-4.1-0')} (${await session.executeScript('return navigator.userAgent')})`;
    const run = (fn, arg = {}) => inPage(session, `return (${fn.toString()})(args[0]);`, [arg]);
    let loads = 0;
    return {
      name: 'webkit',
      title: 'vondrel-hub (WebKit)',
      bridge: true,
      version,
      errors: [],
      // A new document: the page takes the token out of its address, so
      // the address alternates between two forms of the main page, and a
      // navigation to it always loads anew.
      fresh: async (token) => {
        await run(page.markStale).catch(() => {});
        const file = loads++ % 2 ? '' : 'index.html';
        await session.command('POST', '/url', {
          url: `vondrel://localhost/${file}#token=${token}`,
        });
        await session.waitForPageLoad();
      },
      run,
      click: async (selector) => (await session.findElement(selector)).click(),
      // The text is put in the field by a script (WebDriver types one key
      // at a time, seconds for a sentence); the Enter is a real key press.
      type: async (selector, text) => {
        await session.executeScript(
          `const field = document.querySelector(arguments[0]);
          field.value = arguments[1];
          field.dispatchEvent(new Event('input', { bubbles: true }));`,
          [selector, text],
        );
        const element = await session.findElement(selector);
        await session.command('POST', `/element/${element.id}/value`, { text: '\uE007' });
      },
      close: async () => {
        await driver.stop();
        await display.stop();
      },
    };
  } catch (error) {
    await driver?.stop();
    await display.stop();
    throw error;
  }
}

// Polls a page function until it returns true; throws naming `what`.
async function waitInPage(engine, fn, arg, what, timeoutMs = STEP_TIMEOUT_MS) {
  await waitFor(() => engine.run(fn, arg), { what: `${engine.title}: ${what}`, timeoutMs });
}

// -------------------------------------------------------- the measurement --

const ROOM_ITEM = '#chat-list-container .chat-list-item:nth-child(1)';

// A fresh session of the page, unlocked, with the chat list showing the room.
async function freshSession(engine, account) {
  await engine.fresh(account.token);
  await waitInPage(
    engine,
    page.unlockable,
    { handleKey: HANDLE_STORAGE_KEY, handle: OWN_HANDLE },
    'the unlock card',
  );
  await engine.type('#master-password', account.masterPassword);
  await waitInPage(engine, page.unlocked, { count: 1 }, 'the keychain to open');
  await engine.run(installPlainRecords);
}

async function measureEngine(engine, world, room, account, blockDeadline) {
  const past = () => Date.now() > blockDeadline;
  const floorArgs = { nodes: world.urls, token: account.token, bridge: engine.bridge };
  const openings = [];
  const sends = [];

  // Openings: each in a fresh session: the floor (key, head load), then the
  // room, measured. Nothing is saved in these rounds.
  for (let n = 0; n < options.opens && (n === 0 || !past()); n++) {
    await freshSession(engine, account);
    const key = await engine.run(page.floorKey, {
      password: room.entry.savedPass,
      salt: room.entry.id,
    });
    const load = await engine.run(page.floorLoad, {
      ...floorArgs,
      recordId: room.entry.id,
      expected: room.sizes.headMessages,
    });
    await engine.run(page.armOpen, { newest: room.newestText, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.click(ROOM_ITEM);
    const stamps = await engine.run(page.probeResult);
    const record = {
      keyMs: key,
      loadMs: load.ms,
      openMs: stamps.painted - stamps.click,
      inDomMs: stamps.inDom - stamps.click,
      bubbles: stamps.bubbles,
    };
    openings.push(record);
    process.stdout.write(
      `  ${engine.name} ${room.sizes.messages}: opening ${n + 1}/${options.opens}: ${fixed(record.openMs)} ms` +
        ` (${record.bubbles} bubbles; floor: load ${fixed(load.ms)} + key ${fixed(key)} ms)\n`,
    );
  }

  // Sends into the room, open since the last opening. Between two sends the
  // room's check of the stored head (a little after each save) is left to
  // finish; then the floor's store of the head as it is now, in its own
  // quiet moment. The nodes' counters give each send's traffic.
  let pages = room.entries.length;
  const total = WARM_UP_SENDS + options.sends;
  const texts = [];
  for (let n = 0; n < total && (n < WARM_UP_SENDS + 2 || !past()); n++) {
    await sleep(SETTLE_MIN_MS);
    const counted = n >= WARM_UP_SENDS;
    const marker = `Send ${n + 1}:`;
    const text = `${marker} ${messageText(seededRandom(n + 1))}`;
    const before = await nodeTraffic(world.nodes);
    await engine.run(page.armSend, { marker, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.type('#message-input', text);
    const stamps = await engine.run(page.probeResult);
    texts.push(text);
    // The room checks the stored head max(1.5 s, 3 × its last save) ±20 %
    // after the save (its save starts once the bubble is drawn); wait past
    // that and past the check's own load.
    const save = stamps.synced - stamps.drawn;
    const settleMs = Math.min(
      SETTLE_MAX_MS,
      Math.ceil(1.2 * Math.max(1500, 3 * save) + 2 * save + 500),
    );
    await sleep(settleMs);
    const traffic = trafficBetween(before, await nodeTraffic(world.nodes));
    const head = await engine.run(page.floorLoad, { ...floorArgs, recordId: room.entry.id });
    const store = await engine.run(page.floorStore, {
      ...floorArgs,
      recordId: `${room.entry.id}-floor`,
    });
    const sealed = head.pages > pages;
    pages = head.pages;
    if (!counted) continue;
    const record = {
      n: n + 1 - WARM_UP_SENDS,
      sendMs: stamps.synced - stamps.enter,
      drawnMs: stamps.drawn - stamps.enter,
      paintedMs: stamps.painted - stamps.enter,
      frames: stamps.frames,
      storeMs: store.ms,
      headMessages: head.messages,
      headPacketChars: store.packetChars,
      pages: head.pages,
      sealed,
      ...traffic,
    };
    sends.push(record);
    process.stdout.write(
      `  ${engine.name} ${room.sizes.messages}: send ${record.n}/${options.sends}: ${fixed(record.sendMs)} ms` +
        ` (bubble in frame ${record.frames}, ${fixed(record.paintedMs)} ms; floor: store ${fixed(store.ms)} ms;` +
        ` ${fixed(traffic.sentBytes / 1024)} KiB sent, ${fixed(traffic.receivedBytes / 1024)} KiB received` +
        `${sealed ? '; sealed' : ''})\n`,
    );
  }

  // Every send that read "Synced" is in the stored room, once.
  if (texts.length) {
    const back = await readRoom({
      urls: world.urls,
      token: world.seederToken,
      chatId: room.entry.id,
      keys: room.keys,
    });
    const stored = new Set(back.messages.map((m) => m.text));
    const missing = texts.filter((t) => !stored.has(t)).length;
    if (missing || back.messages.length !== room.sizes.messages + texts.length) {
      throw new Error(
        `the stored room holds ${back.messages.length} messages, not ${room.sizes.messages + texts.length}` +
          ` (${missing} of the ${texts.length} sent missing)`,
      );
    }
  }
  return { openings, sends, newest: texts.at(-1) ?? room.newestText };
}

// A CPU profile's heaviest functions by self time: [{name, ms}], the `top`
// first ("(idle)" left out).
function profileSummary(profile, top = 12) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map();
  profile.samples.forEach((id, k) => {
    const frame = byId.get(id)?.callFrame;
    if (!frame || frame.functionName === '(idle)') return;
    const where = frame.url ? ` ${frame.url.split('/').pop()}:${frame.lineNumber + 1}` : '';
    const name = `${frame.functionName || '(anonymous)'}${where}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[k] ?? 0) / 1000);
  });
  return [...self]
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([name, ms]) => ({ name, ms: round(ms, 1) }));
}

// One extra opening (in a fresh session; `newest`, the text of the room's
// newest message then) and one extra send under Chromium's CPU profiler;
// the profiles are written beside the results.
async function profileChromium(engine, room, account, newest, stem) {
  await freshSession(engine, account);
  const cdp = await engine.context.newCDPSession(engine.tab);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  const result = {};
  const profiled = async (name, action) => {
    await cdp.send('Profiler.start');
    await action();
    const { profile } = await cdp.send('Profiler.stop');
    const file = path.join(options.out, `${stem}-${room.sizes.messages}-${name}.cpuprofile`);
    fs.writeFileSync(file, JSON.stringify(profile));
    result[name] = { file, heaviest: profileSummary(profile) };
  };
  await profiled('open', async () => {
    await engine.run(page.armOpen, { newest, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.click(ROOM_ITEM);
    await engine.run(page.probeResult);
  });
  await sleep(3000);
  await profiled('send', async () => {
    await engine.run(page.armSend, { marker: 'Profiled send.', timeoutMs: PROBE_TIMEOUT_MS });
    await engine.type('#message-input', 'Profiled send.');
    await engine.run(page.probeResult);
  });
  await sleep(3000);
  await cdp.detach();
  return result;
}

// ------------------------------------------------------------- reporting --

function summarise(openings, sends) {
  const s = (list, pick) => summary(list.map(pick));
  const stats = {
    open: s(openings, (o) => o.openMs),
    openInDom: s(openings, (o) => o.inDomMs),
    load: s(openings, (o) => o.loadMs),
    key: s(openings, (o) => o.keyMs),
    send: s(sends, (o) => o.sendMs),
    drawn: s(sends, (o) => o.drawnMs),
    painted: s(sends, (o) => o.paintedMs),
    frames: s(sends, (o) => o.frames),
    store: s(sends, (o) => o.storeMs),
    sentKiB: s(sends, (o) => o.sentBytes / 1024),
    receivedKiB: s(sends, (o) => o.receivedBytes / 1024),
    stores: s(sends, (o) => o.stores),
    reads: s(sends, (o) => o.reads),
    headKiB: s(sends, (o) => o.headPacketChars / 1024),
  };
  const median = (name) => stats[name]?.median ?? NaN;
  return {
    stats,
    seals: sends.filter((o) => o.sealed).length,
    ratios: {
      openOverLoadPlusKey: ratio(median('open'), median('load') + median('key')),
      sendOverStore: ratio(median('send'), median('store')),
      sendOverStoreP95: ratio(stats.send?.p95, stats.store?.p95),
    },
  };
}

// Per engine, the largest size's medians over the smallest's.
function sizeRatios(bySize) {
  const sizes = Object.keys(bySize)
    .map(Number)
    .sort((a, b) => a - b);
  if (sizes.length < 2) return null;
  const [small, large] = [bySize[sizes[0]], bySize[sizes.at(-1)]];
  const of = (name, field = 'median') =>
    ratio(large.summary.stats[name]?.[field], small.summary.stats[name]?.[field]);
  return {
    smallest: sizes[0],
    largest: sizes.at(-1),
    open: of('open'),
    send: of('send'),
    sendP95: of('send', 'p95'),
    painted: of('painted'),
    store: of('store'),
    load: of('load'),
    sentKiB: of('sentKiB'),
    receivedKiB: of('receivedKiB'),
  };
}

function formatTable(results, rooms) {
  const lines = [];
  const sizes = Object.keys(rooms)
    .map(Number)
    .sort((a, b) => a - b);
  lines.push(
    `chat rooms in the ${options.form} form; times in ms; cells: median / p95 / max over the rounds;` +
      ' ratios of the medians',
  );
  for (const size of sizes) {
    const r = rooms[size];
    lines.push(
      `  ${size} messages: head ${r.sizes.headMessages} messages, ${fixed(r.sizes.headPacketChars / 1024)} KiB of packet text;` +
        ` ${r.sizes.pages} pages, ${fixed(r.sizes.pagePacketChars / 1048576, 1)} MiB (written in ${r.preparedInS} s)`,
    );
  }
  const width = 24;
  const cell = (st, digits = 0) =>
    st && st.n
      ? `${fixed(st.median, digits)} / ${fixed(st.p95, digits)} / ${fixed(st.max, digits)}`.padEnd(
          width,
        )
      : '—'.padEnd(width);
  const ratioCell = (v) => (Number.isFinite(v) ? times(v) : '—').padEnd(width);
  for (const [name, engine] of Object.entries(results)) {
    const columns = sizes.filter((size) => engine.bySize[size]);
    lines.push('');
    lines.push(
      `${engine.title.padEnd(46)}${columns.map((s) => `${s} messages`.padEnd(width)).join('')}`,
    );
    const row = (label, pick) =>
      lines.push(
        `  ${label.padEnd(44)}${columns.map((s) => pick(engine.bySize[s].summary)).join('')}`,
      );
    const count = (pick) => (sum) => String(pick(sum)).padEnd(width);
    row(
      'openings, sends measured',
      count((u) => `${u.stats.open?.n ?? 0}, ${u.stats.send?.n ?? 0}`),
    );
    row('open: click → newest painted', (u) => cell(u.stats.open));
    row('open: click → newest in the document', (u) => cell(u.stats.openInDom));
    row('floor: head load (3 GETs, decrypt, parse)', (u) => cell(u.stats.load));
    row('floor: one Argon2id key derivation', (u) => cell(u.stats.key));
    row('open / (load + key)              aim ≤ 2', (u) => ratioCell(u.ratios.openOverLoadPlusKey));
    row('send: Enter → "Synced"', (u) => cell(u.stats.send));
    row('send: Enter → own bubble painted', (u) => cell(u.stats.painted));
    row('send: frames to the bubble       aim ≤ 2', (u) => cell(u.stats.frames));
    row('floor: head store (encrypt, 3 POSTs)', (u) => cell(u.stats.store));
    row('send / store                     aim ≤ 2', (u) => ratioCell(u.ratios.sendOverStore));
    row('send / store at p95', (u) => ratioCell(u.ratios.sendOverStoreP95));
    row(
      'sends that sealed',
      count((u) => `${u.seals} of ${u.stats.send?.n ?? 0}`),
    );
    row('KiB sent per send (stores)', (u) => cell(u.stats.sentKiB));
    row('KiB received per send (reads)', (u) => cell(u.stats.receivedKiB));
    row(
      'stores, reads per send',
      count(
        (u) =>
          `${fixed(u.stats.stores?.median)}, ${fixed(u.stats.reads?.median)} (max ${fixed(u.stats.stores?.max)}, ${fixed(u.stats.reads?.max)})`,
      ),
    );
    row('head packet (KiB)', (u) => cell(u.stats.headKiB));
    const sr = engine.sizeRatios;
    if (sr) {
      lines.push(
        `  ${sr.largest} / ${sr.smallest} messages (medians):  open ${times(sr.open)} (aim ≤ 1.2),` +
          ` send ${times(sr.send)} (aim ≤ 1.2; p95 ${times(sr.sendP95)}), bubble painted ${times(sr.painted)},` +
          ` floor store ${times(sr.store)}, floor load ${times(sr.load)}, KiB sent ${times(sr.sentKiB)}`,
      );
    }
  }
  return lines.join('\n');
}

// ------------------------------------------------------------------ main --

async function main() {
  const stem = `chat_room${options.label ? `-${options.label}` : ''}`;
  fs.mkdirSync(options.out, { recursive: true });
  const loadBefore = os.loadavg();
  const results = {};
  const rooms = {};
  const failures = [];
  const profiles = {};

  const overrides = {};
  const server = await serveFolder(options.www, { overrides });
  const dir = await TempDir.create();
  const nodes = [];
  let engine = null;
  try {
    const secret = await createSecret(dir.path);
    for (let k = 1; k <= 3; k++) {
      nodes.push(
        await NodeProcess.start({
          dataDir: dir.join(`n${k}`),
          secretFile: secret,
          // The page's own fetch (its listen streams) comes from the loopback
          // server in Chromium, from the program's scheme in the desktop program.
          allowOrigins: [server.origin, 'vondrel://localhost'],
          // A room of 100,000 messages is some 670 pages per node, written
          // in a minute: the per-account allowance (checked on every store
          // still) is raised out of the way of the preparation.
          args: [
            '--log-requests',
            'false',
            '--metrics-listen',
            '127.0.0.1:0',
            '--account-stores-per-minute',
            '100000',
          ],
        }),
      );
    }
    const world = {
      dir,
      nodes,
      secret,
      urls: nodes.map((node) => node.url),
      seederToken: await issueToken(secret, 'bench-seeder'),
    };
    overrides['/js/config.js'] = configModule(world.urls);

    let blocksLeft = SIZES.length * options.engines.length;
    for (const size of SIZES) {
      if (Date.now() > deadline) {
        failures.push({ size, error: `not started: past --max-minutes ${options.maxMinutes}` });
        blocksLeft -= options.engines.length;
        continue;
      }
      process.stdout.write(`room of ${size} messages (${options.form}): writing it\n`);
      let room;
      try {
        room = await prepareRoom(world, size);
      } catch (error) {
        process.stdout.write(`room of ${size}: failed: ${error.stack ?? error}\n`);
        failures.push({ size, error: String(error.stack ?? error) });
        blocksLeft -= options.engines.length;
        continue;
      }
      rooms[size] = { sizes: room.sizes, preparedInS: room.preparedInS };
      process.stdout.write(
        `  written in ${room.preparedInS} s: head ${room.sizes.headMessages} messages, ${room.sizes.pages} pages\n`,
      );
      for (const name of options.engines) {
        const blockDeadline = Date.now() + (deadline - Date.now()) / blocksLeft;
        blocksLeft -= 1;
        if (Date.now() > deadline) {
          failures.push({ size, engine: name, error: `not started: past --max-minutes` });
          continue;
        }
        try {
          // The room as written, whatever the engine before made of it.
          await putRecord(
            world.urls,
            world.seederToken,
            room.entry.id,
            room.head,
            room.keys.encKey,
          );
          const account = await prepareAccount(world, `bench-${name}-${size}`, room.entry);
          engine = name === 'chromium' ? await openChromium(server) : await openWebKit(world);
          const { openings, sends, newest } = await measureEngine(
            engine,
            world,
            room,
            account,
            blockDeadline,
          );
          if (openings.length === 0 || sends.length === 0) throw new Error('no complete round');
          results[name] ??= { title: engine.title, version: engine.version, bySize: {} };
          results[name].bySize[size] = {
            summary: summarise(openings, sends),
            openings,
            sends,
            pageErrors: engine.errors.splice(0),
          };
          if (options.profile && name === 'chromium') {
            profiles[size] = await profileChromium(engine, room, account, newest, stem).catch(
              (error) => {
                failures.push({ size, engine: name, error: `profile: ${error.stack ?? error}` });
                return undefined;
              },
            );
          }
        } catch (error) {
          process.stdout.write(`${name} ${size}: failed: ${error.stack ?? error}\n`);
          failures.push({ size, engine: name, error: String(error.stack ?? error) });
        } finally {
          await engine?.close().catch(() => {});
          engine = null;
        }
      }
    }
  } finally {
    await engine?.close().catch(() => {});
    for (const node of nodes) await node.stop();
    await server.close();
    await dir.remove();
  }

  for (const engineResult of Object.values(results))
    engineResult.sizeRatios = sizeRatios(engineResult.bySize);
  const table = Object.keys(results).length ? formatTable(results, rooms) : '(no engine finished)';
  const output = {
    date: new Date().toISOString(),
    options: { ...options, messages: SIZES },
    rooms,
    machine: { cpus: os.cpus().length, loadBefore, loadAfter: os.loadavg() },
    durationS: round((Date.now() - startedAt) / 1000, 1),
    bytesCounted:
      "at the nodes (/metrics): vondrel_store_bytes_total (bodies of the stores taken) as sent, vondrel_read_bytes_total (bodies of the reads answered) as received, summed over the three nodes from before a send's Enter to after its check of the stored head",
    aims: {
      send: 'Enter → "Synced" within 2× the head store floor, and at the largest size within 1.2× the smallest',
      bubble: 'own bubble painted within two frames of the Enter',
      open: 'within 2× (head load floor + one key derivation), and at the largest size within 1.2× the smallest',
    },
    results,
    failures,
    profiles,
  };
  const jsonFile = path.join(options.out, `${stem}.json`);
  const textFile = path.join(options.out, `${stem}.txt`);
  fs.writeFileSync(jsonFile, JSON.stringify(output, null, 2) + '\n');
  fs.writeFileSync(textFile, table + '\n');
  console.log(`\n${table}\n`);
  for (const [size, files] of Object.entries(profiles)) {
    for (const [name, p] of Object.entries(files)) {
      console.log(`CPU profile (Chromium, ${size} messages, ${name}): ${p.file}`);
      for (const f of p.heaviest.slice(0, 8))
        console.log(`    ${fixed(f.ms, 1).padStart(8)} ms  ${f.name}`);
    }
  }
  console.log(`written to ${jsonFile} and ${textFile}`);
  if (failures.length) {
    console.log(
      `failures: ${failures.map((f) => `${f.engine ?? ''} ${f.size}: ${f.error.split('\n')[0]}`).join('; ')}`,
    );
    process.exitCode = 1;
  }
}

await main();
