#!/usr/bin/env node
// A chat room of 10,000 messages in the page, in Debian's Chromium and in the
// desktop program, against three local storage nodes:
//
//   open   click on the room in the chat list → every bubble drawn and painted
//   send   Enter in the message field → the sync line reads "Synced"
//
// and, in the same page of the same engine, the floor those two stand on:
//
//   load   the three GETs, joining the parts, AES-GCM decryption, JSON parse
//   store  JSON text, AES-GCM encryption, the three POSTs
//   key    one Argon2id derivation of the room key
//
// written out plainly in the page (the page's own fetch in Chromium, the
// host's HTTP bridge in the desktop program, as the client itself uses).
// Reported: medians and spread, open / (load + key) and send / store. Every
// wait is bounded; every process started here is ended by its id. See
// bench/README.md for the method.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { debianVersion } from '../../testkit/debian.mjs';
import { buildOptions, LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { ratio, round, summary } from '../../testkit/statistics.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const build = path.join(repoRoot, 'build');

// ---------------------------------------------------------------- options --

const USAGE = `usage: run.mjs [--messages N] [--opens N] [--sends N] [--engines chromium,webkit]
               [--max-minutes M] [--label NAME] [--profile] [--out DIR] [--www DIR]
               [--node PATH] [--hub PATH] [--argon2-reference PATH] [--chromium PATH]

  --messages N      messages in the room (default 10000, 100..50000)
  --opens N         measured openings of the room per engine (default 5, 1..15)
  --sends N         measured sends per engine (default 9, 1..25)
  --engines LIST    chromium, webkit or both (default chromium,webkit)
  --max-minutes M   no new round starts after M minutes (default 20, 1..60)
  --label NAME      result files chat_room-NAME.json / .txt
  --profile         also write a Chromium CPU profile of one extra opening and
                    one extra send (not counted) to the result folder`;

const options = parseOptions(process.argv.slice(2), {
  usage: USAGE,
  options: {
    ...buildOptions(build, ['www', 'out', 'node', 'hub', 'argon2-reference', 'chromium']),
    messages: { type: 'integer', default: 10000, min: 100, max: 50000 },
    opens: { type: 'integer', default: 5, min: 1, max: 15 },
    sends: { type: 'integer', default: 9, min: 1, max: 25 },
    engines: { type: 'list', default: ['chromium', 'webkit'], choices: ['chromium', 'webkit'] },
    'max-minutes': { type: 'integer', default: 20, min: 1, max: 60 },
    label: LABEL_OPTION,
    profile: { type: 'boolean' },
  },
});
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
const { createSecret, issueToken, NodeProcess } = await import('../../testkit/nodes.mjs');
const { TempDir } = await import('../../testkit/temp-dir.mjs');
const { bounded, waitFor } = await import('../../testkit/wait.mjs');
const { startDisplay } = await import('../../testkit/desktop/display.mjs');
const { inPage } = await import('../../testkit/desktop/page.mjs');
const { startWebDriver } = await import('../../testkit/desktop/webdriver.mjs');
const { installPlainRecords } = await import('../../testkit/browser/plain-records.mjs');
// Constants of the client, taken from the files the page is served from.
const { KEYCHAIN_SALT } = await import(pathToFileURL(path.join(options.www, 'js/crypto.js')).href);
const { HANDLE_STORAGE_KEY } = await import(
  pathToFileURL(path.join(options.www, 'js/session.js')).href
);

const startedAt = Date.now();
const deadline = startedAt + options.maxMinutes * 60000;
const pastDeadline = () => Date.now() > deadline;

// Bounds for single steps: none of them measures anything. A probe in the
// page gives up before the WebDriver client abandons a command (60 s).
const STEP_TIMEOUT_MS = 120000;
const PROBE_TIMEOUT_MS = 50000;
const SETTLE_MIN_MS = 1000;
const SETTLE_MAX_MS = 30000;

// -------------------------------------------------------- the room record --

// The user is one of the room's names, so some bubbles are the user's own.
const OWN_HANDLE = HANDLES[0];

// A user's account with a keychain naming two rooms: the big one and a small
// one to switch to between openings of the big one.
async function prepareAccount(nodes, secret, account, record, { seed }) {
  const token = await issueToken(secret, account);
  const urls = nodes.map((node) => node.url);
  const random = seededRandom(seed);
  const masterPassword = `master ${account}`;
  const big = { id: uuidFrom(random), name: 'Bench room', savedPass: `room password ${seed}` };
  const small = { id: uuidFrom(random), name: 'Small room', savedPass: `small password ${seed}` };

  const bigKeys = await derivedKeys(big.savedPass, big.id);
  const messages = await roomRecord({
    count: record.count,
    seed: record.seed,
    sigKey: bigKeys.sigKey,
  });
  const { packetText: bigPacket } = await putRecord(urls, token, big.id, messages, bigKeys.encKey);

  const smallKeys = await derivedKeys(small.savedPass, small.id);
  const smallRoom = await roomRecord({ count: 3, seed, sigKey: smallKeys.sigKey });
  await putRecord(urls, token, small.id, smallRoom, smallKeys.encKey);

  const keychainKeys = await derivedKeys(masterPassword, KEYCHAIN_SALT);
  await putRecord(urls, token, 'keychain', [big, small], keychainKeys.encKey);
  return {
    token,
    masterPassword,
    big,
    small,
    sizes: {
      recordJsonBytes: Buffer.byteLength(JSON.stringify(messages)),
      packetChars: bigPacket.length,
    },
  };
}

// ---------------------------------------------------- code run in the page --
// Each function is sent as text and run in the page: it may use nothing from
// this file. Probes keep their state in `window.__benchProbe`.

const page = {
  // The unlock card is up, the document loaded; the display name is set so
  // that opening a room goes straight to its messages.
  unlockable: async ({ handleKey, handle }) => {
    const card = document.getElementById('master-password');
    if (document.readyState !== 'complete' || !card || card.offsetParent === null) return false;
    sessionStorage.setItem(handleKey, handle);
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
  // mutation that puts `expected` bubbles in the list, then the next frame.
  armOpen: async ({ expected, timeoutMs }) => {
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
      const count = wrapper.querySelectorAll('.message-bubble').length;
      if (count < expected) return;
      probe.inDom = performance.now();
      probe.bubbles = count;
      // After this frame has been painted.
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
            `no ${expected} bubbles drawn within ${timeoutMs} ms of the click (click seen: ${probe.click !== null})`,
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

  // Arms the send probe: Enter's keydown in the message field, the redraw
  // that shows `expected` bubbles, and the sync line's "Saving..." and
  // "Synced" after it.
  armSend: async ({ expected, timeoutMs }) => {
    const input = document.getElementById('message-input');
    const wrapper = document.getElementById('messages-wrapper');
    const status = document.getElementById('sync-status');
    const probe = { enter: null, drawn: null, saving: null, synced: null, lines: [] };
    let settle;
    probe.done = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    const onKey = (event) => {
      if (event.key === 'Enter' && probe.enter === null) probe.enter = performance.now();
    };
    const bubbles = new MutationObserver(() => {
      if (
        probe.enter !== null &&
        probe.drawn === null &&
        wrapper.querySelectorAll('.message-bubble').length >= expected
      )
        probe.drawn = performance.now();
    });
    const sync = new MutationObserver(() => {
      if (probe.enter === null) return;
      const text = status.textContent;
      probe.lines.push(text);
      if (text === 'Saving...' && probe.saving === null) probe.saving = performance.now();
      if (text === 'Synced') {
        probe.synced = performance.now();
        finish();
      } else if (text === 'Save Failed') {
        finish(new Error('the sync line reads "Save Failed"'));
      }
    });
    const timer = setTimeout(
      () =>
        finish(
          new Error(
            `the sync line did not read "Synced" within ${timeoutMs} ms (Enter seen: ${probe.enter !== null}; ` +
              `lines: ${probe.lines.join(' | ')})`,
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

  // Waits until the list shows `count` bubbles (an opening not measured).
  bubblesShown: async ({ count, timeoutMs }) => {
    const end = performance.now() + timeoutMs;
    for (;;) {
      const app = document.getElementById('chat-app');
      if (
        getComputedStyle(app).display !== 'none' &&
        document.querySelectorAll('#messages-wrapper .message-bubble').length === count
      )
        return true;
      if (performance.now() > end)
        throw new Error(`the list did not show ${count} bubbles within ${timeoutMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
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

  // The load, written out: three GETs, the parts joined, AES-GCM, JSON
  // (testkit/browser/plain-records.mjs, installed in the page).
  floorLoad: async ({ nodes, token, recordId, expected, bridge }) => {
    const send = bridge ? window.desktopHost.http.fetch : fetch;
    const { key } = window.__benchFloor;
    const start = performance.now();
    const record = await window.__plainRecords.load({ nodes, token, recordId, key, send });
    const ms = performance.now() - start;
    if (record.messages.length !== expected) {
      throw new Error(`the floor's load read ${record.messages.length} messages, not ${expected}`);
    }
    window.__benchFloor.record = record;
    return ms;
  },

  // The store, written out: JSON text, AES-GCM, three POSTs of two parts each.
  floorStore: async ({ nodes, token, recordId, bridge }) => {
    const send = bridge ? window.desktopHost.http.fetch : fetch;
    const { key, record } = window.__benchFloor;
    const start = performance.now();
    await window.__plainRecords.store({ nodes, token, recordId, key, value: record, send });
    return performance.now() - start;
  },
};

// ------------------------------------------------------------ the engines --

// What the measurement needs of an engine: run a page function, click, type.
async function openChromium(server) {
  const browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const context = await browser.newContext({
    bypassCSP: true,
    viewport: { width: 1280, height: 800 },
  });
  const tab = await context.newPage();
  tab.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors = [];
  tab.on('pageerror', (error) => errors.push(String(error)));
  return {
    name: 'chromium',
    title: 'Chromium',
    bridge: false,
    version: browser.version(),
    errors,
    tab,
    context,
    origin: server.origin,
    goto: (token) => tab.goto(`${server.origin}/#token=${token}`),
    run: (fn, arg = {}) =>
      bounded(tab.evaluate(fn, arg), STEP_TIMEOUT_MS, `Chromium: the page script ${fn.name}`),
    click: (selector) => tab.click(selector),
    type: async (selector, text) => {
      await tab.fill(selector, text);
      await tab.press(selector, 'Enter');
    },
    close: () => browser.close(),
  };
}

async function openWebKit(nodes, folder) {
  const configFile = path.join(folder, 'config.js');
  fs.writeFileSync(configFile, configModule(nodes.map((n) => n.url)));
  const display = await startDisplay();
  let driver;
  try {
    driver = await startWebDriver(display.env);
    const session = await driver.newSession(options.hub, [
      '--automation',
      `--test-asset=/js/config.js=${configFile}`,
      ...nodes.map((node) => `--test-allow-origin=${node.url}`),
    ]);
    await session.waitForPageLoad();
    await session.command('POST', '/timeouts', { script: PROBE_TIMEOUT_MS + 8000 });
    const version = `${debianVersion('libwebkit2gtk-4.1-0')} (${await session.executeScript('return navigator.userAgent')})`;
    return {
      name: 'webkit',
      title: 'vondrel-hub (WebKit)',
      bridge: true,
      version,
      errors: [],
      goto: async (token) => {
        await session.command('POST', '/url', {
          url: `vondrel://localhost/index.html#token=${token}`,
        });
      },
      run: (fn, arg = {}) => inPage(session, `return (${fn.toString()})(args[0]);`, [arg]),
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

const ITEM = (n) => `#chat-list-container .chat-list-item:nth-child(${n})`;

async function measureEngine(engine, nodes, account, messages) {
  const nodeUrls = nodes.map((node) => node.url);
  const samples = {
    key: [],
    load: [],
    store: [],
    open: [],
    openInDom: [],
    send: [],
    sendDrawn: [],
  };
  const rounds = { opens: [], sends: [] };

  await engine.goto(account.token);
  await waitInPage(
    engine,
    page.unlockable,
    { handleKey: HANDLE_STORAGE_KEY, handle: OWN_HANDLE },
    'the unlock card',
  );
  await engine.type('#master-password', account.masterPassword);
  await waitInPage(engine, page.unlocked, { count: 2 }, 'the keychain to open with two rooms');
  await engine.run(installPlainRecords);

  const floorArgs = { nodes: nodeUrls, token: account.token, bridge: engine.bridge };
  const openSmall = async () => {
    await engine.click(ITEM(2));
    await engine.run(page.bubblesShown, { count: 3, timeoutMs: PROBE_TIMEOUT_MS });
  };
  const openBig = async () => {
    await engine.run(page.armOpen, { expected: messages, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.click(ITEM(1));
    return engine.run(page.probeResult);
  };

  // Openings: each round the floor (key, load), then the small room, then
  // the big one, measured. Nothing is saved in these rounds.
  for (let round = 0; round < options.opens && !pastDeadline(); round++) {
    const key = await engine.run(page.floorKey, {
      password: account.big.savedPass,
      salt: account.big.id,
    });
    const load = await engine.run(page.floorLoad, {
      ...floorArgs,
      recordId: account.big.id,
      expected: messages,
    });
    await openSmall();
    const stamps = await openBig();
    const open = stamps.painted - stamps.click;
    samples.key.push(key);
    samples.load.push(load);
    samples.open.push(open);
    samples.openInDom.push(stamps.inDom - stamps.click);
    rounds.opens.push({ keyMs: key, loadMs: load, ...stamps });
    process.stdout.write(
      `  ${engine.name}: opening ${round + 1}/${options.opens}: ${open.toFixed(0)} ms` +
        ` (floor: load ${load.toFixed(0)} + key ${key.toFixed(0)} ms)\n`,
    );
  }

  // Sends into the big room, open since the last round. Between two sends
  // the room's check of the stored version (a little after each save) is
  // left to finish, and the floor's store runs in its own quiet moment.
  let expected = messages;
  for (let round = 0; round < options.sends && !pastDeadline(); round++) {
    await sleep(SETTLE_MIN_MS);
    expected += 1;
    await engine.run(page.armSend, { expected, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.type(
      '#message-input',
      `Send ${round + 1}: ${messageText(seededRandom(round + 1))}`,
    );
    const stamps = await engine.run(page.probeResult);
    const send = stamps.synced - stamps.enter;
    // The room checks the stored version max(1.5 s, 3 × its last save) ±20 %
    // after the save (its save starts once the bubble is drawn); wait past
    // that and past the check's own load.
    const save = stamps.synced - stamps.drawn;
    const settleMs = Math.min(
      SETTLE_MAX_MS,
      Math.ceil(1.2 * Math.max(1500, 3 * save) + 2 * save + 500),
    );
    await sleep(settleMs);
    const store = await engine.run(page.floorStore, {
      ...floorArgs,
      recordId: `${account.big.id}-floor`,
    });
    samples.send.push(send);
    samples.sendDrawn.push(stamps.drawn - stamps.enter);
    samples.store.push(store);
    rounds.sends.push({ storeMs: store, ...stamps });
    process.stdout.write(
      `  ${engine.name}: send ${round + 1}/${options.sends}: ${send.toFixed(0)} ms` +
        ` (own bubble drawn after ${(stamps.drawn - stamps.enter).toFixed(0)} ms; floor: store ${store.toFixed(0)} ms)\n`,
    );
  }
  // Every send that read "Synced" is in the stored room.
  if (samples.send.length) {
    await engine.run(page.floorLoad, { ...floorArgs, recordId: account.big.id, expected });
  }
  return { samples, rounds };
}

// One extra opening and one extra send under Chromium's CPU profiler.
async function profileChromium(engine, messages, sent, stem) {
  const cdp = await engine.context.newCDPSession(engine.tab);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  const files = {};
  const profiled = async (name, action) => {
    await cdp.send('Profiler.start');
    await action();
    const { profile } = await cdp.send('Profiler.stop');
    files[name] = path.join(options.out, `${stem}-${name}.cpuprofile`);
    fs.writeFileSync(files[name], JSON.stringify(profile));
  };
  await engine.click(ITEM(2));
  await engine.run(page.bubblesShown, { count: 3, timeoutMs: PROBE_TIMEOUT_MS });
  await profiled('open', async () => {
    await engine.run(page.armOpen, { expected: messages + sent, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.click(ITEM(1));
    await engine.run(page.probeResult);
  });
  await sleep(5000);
  await profiled('send', async () => {
    await engine.run(page.armSend, { expected: messages + sent + 1, timeoutMs: PROBE_TIMEOUT_MS });
    await engine.type('#message-input', 'Profiled send.');
    await engine.run(page.probeResult);
  });
  await cdp.detach();
  return files;
}

// ------------------------------------------------------------- reporting --

function summarise(samples) {
  const s = Object.fromEntries(
    Object.entries(samples).map(([name, values]) => [name, summary(values)]),
  );
  const median = (name) => s[name]?.median ?? NaN;
  return {
    stats: s,
    ratios: {
      openOverLoadPlusKey: ratio(median('open'), median('load') + median('key')),
      sendOverStore: ratio(median('send'), median('store')),
      sendOverLoadPlusStore: ratio(median('send'), median('load') + median('store')),
    },
  };
}

function formatTable(results, meta) {
  const engines = Object.keys(results);
  const cell = (st) =>
    st && st.n
      ? `${st.median.toFixed(0).padStart(6)} [${st.min.toFixed(0)}–${st.max.toFixed(0)}]`.padEnd(24)
      : '—'.padEnd(24);
  const ratioCell = (v) =>
    Number.isFinite(v) ? `×${v.toFixed(2)}`.padStart(7).padEnd(24) : '—'.padEnd(24);
  const lines = [];
  lines.push(
    `chat room of ${meta.messages} messages: JSON ${(meta.sizes.recordJsonBytes / 1048576).toFixed(2)} MiB,` +
      ` packet ${(meta.sizes.packetChars / 1048576).toFixed(2)} MiB of text, two thirds of it on each node`,
  );
  lines.push('times in ms: median [min–max] over the rounds; ratios of the medians');
  lines.push(''.padEnd(44) + engines.map((e) => results[e].title.padEnd(24)).join(''));
  const row = (label, pick) =>
    lines.push(`  ${label.padEnd(42)}${engines.map((e) => pick(results[e])).join('')}`);
  lines.push('open');
  row('click → every bubble painted', (r) => cell(r.summary.stats.open));
  row('click → every bubble in the document', (r) => cell(r.summary.stats.openInDom));
  row('floor: load (3 GETs, join, decrypt, parse)', (r) => cell(r.summary.stats.load));
  row('floor: one Argon2id key derivation', (r) => cell(r.summary.stats.key));
  row('open / (load + key)         aim ≤ 2', (r) =>
    ratioCell(r.summary.ratios.openOverLoadPlusKey),
  );
  lines.push('send');
  row('Enter → "Synced"            aim < 100 ms', (r) => cell(r.summary.stats.send));
  row('Enter → own bubble drawn', (r) => cell(r.summary.stats.sendDrawn));
  row('floor: store (encrypt, 3 POSTs)', (r) => cell(r.summary.stats.store));
  row('send / store                aim ≤ 2', (r) => ratioCell(r.summary.ratios.sendOverStore));
  row('send / (load + store)', (r) => ratioCell(r.summary.ratios.sendOverLoadPlusStore));
  return lines.join('\n');
}

// ------------------------------------------------------------------ main --

async function main() {
  const stem = `chat_room${options.label ? `-${options.label}` : ''}`;
  fs.mkdirSync(options.out, { recursive: true });
  const loadBefore = os.loadavg();
  const results = {};
  const failures = [];
  let meta = { messages: options.messages };
  let profiles;

  const overrides = {};
  const server = await serveFolder(options.www, { overrides });
  const dir = await TempDir.create();
  const nodes = [];
  const engines = [];
  try {
    const secret = await createSecret(dir.path);
    for (let k = 1; k <= 3; k++) {
      nodes.push(
        await NodeProcess.start({
          dataDir: dir.join(`n${k}`),
          secretFile: secret,
          allowOrigins: [server.origin],
          args: ['--log-requests', 'false'],
        }),
      );
    }
    overrides['/js/config.js'] = configModule(nodes.map((node) => node.url));

    const record = { count: options.messages, seed: 20240611 };
    for (const [index, name] of options.engines.entries()) {
      if (pastDeadline()) {
        failures.push({
          engine: name,
          error: `not started: past --max-minutes ${options.maxMinutes}`,
        });
        continue;
      }
      process.stdout.write(`${name}: preparing the room (${options.messages} messages)\n`);
      const account = await prepareAccount(nodes, secret, `bench-${name}`, record, {
        seed: 7 + index,
      });
      meta = { messages: options.messages, sizes: account.sizes };
      let engine;
      try {
        engine =
          name === 'chromium' ? await openChromium(server) : await openWebKit(nodes, dir.path);
        engines.push(engine);
        const { samples, rounds } = await measureEngine(engine, nodes, account, options.messages);
        if (samples.open.length === 0 || samples.send.length === 0)
          throw new Error('no complete round');
        results[name] = {
          title: engine.title,
          version: engine.version,
          summary: summarise(samples),
          samples,
          rounds,
          pageErrors: engine.errors,
        };
        if (options.profile && name === 'chromium') {
          profiles = await profileChromium(engine, options.messages, samples.send.length, stem);
        }
      } catch (error) {
        process.stdout.write(`${name}: failed: ${error.stack ?? error}\n`);
        failures.push({ engine: name, error: String(error.stack ?? error) });
      } finally {
        if (engine) {
          engines.splice(engines.indexOf(engine), 1);
          await engine.close();
        }
      }
    }
  } finally {
    for (const engine of engines) await engine.close().catch(() => {});
    for (const node of nodes) await node.stop();
    await server.close();
    await dir.remove();
  }

  const table = Object.keys(results).length ? formatTable(results, meta) : '(no engine finished)';
  const output = {
    date: new Date().toISOString(),
    options: { ...options },
    room: meta,
    machine: { cpus: os.cpus().length, loadBefore, loadAfter: os.loadavg() },
    durationS: round((Date.now() - startedAt) / 1000, 1),
    aims: {
      send: 'Enter → "Synced" under 100 ms and within 2× the store floor',
      open: 'within 2× (load floor + one key derivation)',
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
  if (profiles) console.log(`CPU profiles (Chromium): ${Object.values(profiles).join(', ')}`);
  console.log(`written to ${jsonFile} and ${textFile}`);
  if (failures.length) {
    console.log(
      `failures: ${failures.map((f) => `${f.engine}: ${f.error.split('\n')[0]}`).join('; ')}`,
    );
    process.exitCode = 1;
  }
}

await main();
