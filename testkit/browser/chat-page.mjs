// The chat page in Chromium against three real nodes, driven as a user
// drives it, and the records on the nodes read and written from the test
// with the page's own record store and native Argon2id keys.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { serveFolder } from './static-server.mjs';
import { configModule } from './client-config.mjs';
import { launchChromium } from './browser.mjs';
import { watchPage } from './page-watch.mjs';
import { NodeTrio, tokenForSlot } from '../nodes.mjs';
import { waitFor } from '../wait.mjs';
import { derivedKeys } from '../argon2-reference.mjs';
import { storeFor } from '../room-generator.mjs';
import { readRoom as readPagedRoom } from '../paged-room.mjs';

const WWW = process.env.VONDREL_WWW;
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const { splitPacket, NODE_PARTS } = await import(
  pathToFileURL(path.join(WWW, 'js/record-store.js')).href
);

// Keys as the page derives them, and the page's record store used from the
// test: shared with the benchmarks' rooms.
export { derivedKeys, storeFor };

// Nodes, a server for the page and a browser; `close()` ends them all.
export class ChatWorld {
  static async start() {
    const world = new ChatWorld();
    world.overrides = {};
    world.server = await serveFolder(WWW, { overrides: world.overrides });
    world.trio = await NodeTrio.start({ allowOrigins: [world.server.origin] });
    world.overrides['/js/config.js'] = configModule(world.trio.urls);
    world.browser = await launchChromium();
    return world;
  }

  // The store the page would use, from the test, with `token`.
  store(token) {
    return storeFor(this.trio.urls, token);
  }

  async readRoom(token, chatId, password) {
    return this.store(token).load(chatId, (await derivedKeys(password, chatId)).encKey);
  }

  // Every message of a room, the head's and those of the sealed pages it
  // lists: {head, entries, messages}. Throws when a part cannot be read.
  async readWholeRoom(token, chatId, password) {
    const keys = await derivedKeys(password, chatId);
    return readPagedRoom({ urls: this.trio.urls, token, chatId, keys });
  }

  async writeRoom(token, chatId, password, value) {
    return this.store(token).save(chatId, value, (await derivedKeys(password, chatId)).encKey);
  }

  // Stores on node k (1-based) alone its two parts of `packetText` (a
  // packet as a save returns it), as a save that reached only that node.
  async storeOnNode(k, recordId, token, packetText) {
    const parts = splitPacket(packetText);
    const response = await fetch(
      `${this.trio.urls[k - 1]}/api/hereyouare?recordId=${encodeURIComponent(recordId)}`,
      {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: `Bearer ${tokenForSlot(token, k)}`,
        },
        body: JSON.stringify({ parts: NODE_PARTS[k - 1].map((i) => ({ i, d: parts[i] })) }),
      },
    );
    if (response.status !== 200) throw new Error(`node ${k} answered ${response.status}`);
  }

  async readKeychain(token, masterPassword) {
    return this.store(token).load(
      'keychain',
      (await derivedKeys(masterPassword, KEYCHAIN_SALT)).encKey,
    );
  }

  async writeKeychain(token, masterPassword, list) {
    return this.store(token).save(
      'keychain',
      list,
      (await derivedKeys(masterPassword, KEYCHAIN_SALT)).encKey,
    );
  }

  // A page in a browsing session of its own, with the token in the start URL.
  // What it reports is in `page.watch` (a PageWatch: errors, alerts, the
  // questions before leaving the page, all answered "leave").
  // `nodeUrls` puts other nodes in the page's settings (say, a stand-in for
  // one of them). `permissions`: granted to the page's origin (say,
  // 'notifications'). `initScript`: runs in the page before its own scripts.
  async openPage(token, { query = '', nodeUrls = null, permissions = [], initScript } = {}) {
    const context = await this.browser.newContext({ bypassCSP: true });
    if (permissions.length)
      await context.grantPermissions(permissions, { origin: this.server.origin });
    if (initScript) await context.addInitScript(initScript);
    if (nodeUrls)
      await context.route(`${this.server.origin}/js/config.js`, (route) =>
        route.fulfill({ contentType: 'text/javascript', body: configModule(nodeUrls) }),
      );
    const page = await context.newPage();
    page.watch = watchPage(page);
    await page.goto(`${this.server.origin}/${query}#token=${token}`);
    return page;
  }

  // A member whose keychain holds `rooms` (keychain entries), in a browsing
  // session of its own: its display name set, unlocked, with the first room
  // open. `onPage(page)` runs as soon as the page is open, `beforeOpening`
  // after the unlock. `permissions` and `initScript` as for openPage.
  // Resolves to {handle, token, master, page}.
  async openMember(handle, rooms, { onPage, beforeOpening, permissions, initScript } = {}) {
    this.accounts = (this.accounts ?? 0) + 1;
    const token = await this.trio.token(`${handle}-${this.accounts}`);
    const master = `${handle} master password`;
    await this.writeKeychain(token, master, rooms);
    const page = await this.openPage(token, { permissions, initScript });
    const member = { handle, token, master, page };
    await onPage?.(member);
    await page.evaluate((name) => sessionStorage.setItem('vondrel_handle', name), handle);
    await unlocked(page, master);
    await beforeOpening?.(page);
    await openChat(page, rooms[0]);
    return member;
  }

  async close() {
    await this.browser?.close();
    await this.trio?.stop();
    await this.server?.close();
  }
}

const displayed = (page, id) =>
  page.evaluate((id) => getComputedStyle(document.getElementById(id)).display !== 'none', id);

export async function unlock(page, password) {
  await page.fill('#master-password', password);
  await page.press('#master-password', 'Enter');
}

export async function unlocked(page, password) {
  await unlock(page, password);
  await page.waitForFunction(
    () =>
      getComputedStyle(document.getElementById('empty-state')).display !== 'none' ||
      getComputedStyle(document.getElementById('unlock-container')).display === 'none',
  );
}

// Chooses the room of keychain entry `room` in the sidebar; resolves once
// the page shows it.
export async function openChat(page, room, { timeoutMs = 30000 } = {}) {
  await chooseChat(page, room.name);
  await page.waitForFunction(
    (id) =>
      getComputedStyle(document.getElementById('chat-app')).display !== 'none' &&
      document.getElementById('chat-id-display').textContent === 'ID: ' + id,
    room.id,
    { timeout: timeoutMs },
  );
}

export function syncLine(page) {
  return page.textContent('#sync-status');
}

// Waits until the sync line shows `text` (default "Synced").
export async function waitForSync(page, text = 'Synced') {
  await page.waitForFunction(
    (text) => document.getElementById('sync-status').textContent === text,
    text,
    { timeout: 20000 },
  );
}

export async function createChat(page, name, password) {
  await page.click('#open-create-modal-btn');
  await page.fill('#new-chat-subject', name);
  await page.fill('#new-chat-password', password);
  await page.press('#new-chat-password', 'Enter');
}

export async function joinChat(page, idOrLink, password) {
  await page.click('#sidebar-join-btn');
  await page.fill('#join-id-input', idOrLink);
  await page.fill('#join-pass-input', password);
  await page.press('#join-pass-input', 'Enter');
}

// Answers the identity overlay when it asks; resolves once the chat shows.
export async function enterRoom(page, handle = 'ann') {
  await page.waitForFunction(() =>
    ['handle-container', 'chat-app'].some(
      (id) => getComputedStyle(document.getElementById(id)).display !== 'none',
    ),
  );
  if (await displayed(page, 'handle-container')) {
    await page.fill('#handle-input', handle);
    await page.press('#handle-input', 'Enter');
  }
  await page.waitForFunction(
    () => getComputedStyle(document.getElementById('chat-app')).display !== 'none',
  );
}

export async function send(page, text) {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
}

export function bubbleTexts(page) {
  return page.$$eval('.message-bubble', (bubbles) => bubbles.map((b) => b.children[1].textContent));
}

export function sidebarNames(page) {
  return page.$$eval('.chat-list-item h3', (items) => items.map((h) => h.textContent));
}

// Clicks the sidebar item whose name is `name` (the n-th, when several).
export async function chooseChat(page, name, n = 0) {
  await page
    .locator('.chat-list-item', { has: page.locator('h3', { hasText: name }) })
    .nth(n)
    .click();
}

export const currentChatId = (page) =>
  page.textContent('#chat-id-display').then((text) => text.replace(/^ID: /, ''));

export { displayed };

// ------------------------------------------------------------ live rooms ----

// The page's listen streams as the browser sees them: one entry per request
// to /api/listen, {node (origin), recordIds (the records it follows), state,
// status, failure}; state
// goes 'requested' → 'open' (answered 200) → 'ended' (the node closed it) or
// 'failed' (aborted or broken; `failure` is the browser's error text).
export function trackListenStreams(page) {
  const streams = [];
  const byRequest = new Map();
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname !== '/api/listen') return;
    const stream = {
      node: url.origin,
      recordIds: url.searchParams.has('recordIds')
        ? url.searchParams.get('recordIds').split(',')
        : [url.searchParams.get('recordId')],
      state: 'requested',
      status: null,
      failure: null,
    };
    streams.push(stream);
    byRequest.set(request, stream);
  });
  page.on('response', (response) => {
    const stream = byRequest.get(response.request());
    if (!stream) return;
    stream.status = response.status();
    if (stream.state === 'requested') stream.state = response.status() === 200 ? 'open' : 'refused';
  });
  page.on('requestfinished', (request) => {
    const stream = byRequest.get(request);
    if (stream) stream.state = 'ended';
  });
  page.on('requestfailed', (request) => {
    const stream = byRequest.get(request);
    if (!stream) return;
    stream.state = 'failed';
    stream.failure = request.failure()?.errorText ?? 'failed';
  });
  return {
    all: streams,
    of: (recordId) => streams.filter((s) => s.recordIds.includes(recordId)),
    open: (recordId) => streams.filter((s) => s.recordIds.includes(recordId) && s.state === 'open'),
  };
}

// Counts the room reloads the live streams start in the page, by wrapping
// the page's own Room.reload (the same module instance the page uses); what
// a reload does is unchanged. Read the counts with `reloads(page)`.
export async function countReloads(page) {
  await page.evaluate(async () => {
    if (window.__testReloads) return;
    const { Room } = await import('/js/rooms.js');
    const counts = (window.__testReloads = { started: 0, finished: 0 });
    const reload = Room.prototype.reload;
    Room.prototype.reload = async function (...args) {
      counts.started += 1;
      try {
        return await reload.apply(this, args);
      } finally {
        counts.finished += 1;
      }
    };
  });
}

export const reloads = (page) => page.evaluate(() => ({ ...window.__testReloads }));

// Waits until no reload runs in the page and at least `atLeast` have
// finished in all; resolves to the counts.
export async function reloadsSettled(page, atLeast, what) {
  return waitFor(
    async () => {
      const counts = await reloads(page);
      return counts.finished >= atLeast && counts.finished === counts.started ? counts : null;
    },
    { timeoutMs: 30000, what: `${what} (at least ${atLeast} room reloads finished, none running)` },
  );
}

// Counts from now on the redraws of the message list (each replaces the
// list's children at once); `listRedraws(page)` reads the count.
export function watchMessageList(page) {
  return page.evaluate(() => {
    window.__testListObserver?.disconnect();
    window.__testListRedraws = 0;
    window.__testListObserver = new MutationObserver((records) => {
      window.__testListRedraws += records.filter((record) => record.type === 'childList').length;
    });
    window.__testListObserver.observe(document.getElementById('messages-wrapper'), {
      childList: true,
    });
  });
}

export const listRedraws = (page) => page.evaluate(() => window.__testListRedraws);

// Holds the page's requests whose URL matches `pattern` until released, in
// the order they came. `held` is how many are waiting; `release(n)` lets the
// first n go on; `stop()` lets all go on and holds no more.
export async function holdRequests(page, pattern) {
  const waiting = [];
  let holding = true;
  const handler = async (route) => {
    if (holding) {
      await new Promise((resolve) => waiting.push(resolve));
    }
    await route.continue().catch(() => {});
  };
  await page.route(pattern, handler);
  return {
    get held() {
      return waiting.length;
    },
    release(n = waiting.length) {
      for (const resolve of waiting.splice(0, n)) resolve();
    },
    async stop() {
      holding = false;
      for (const resolve of waiting.splice(0)) resolve();
      await page.unroute(pattern, handler);
    },
  };
}

// A node's listen streams by its /metrics (`metricsUrl`: where the node
// serves them, e.g. trio.metricsUrls[k]): {open (now), accepted (answered
// 200 since the node started)}.
export async function listenMetrics(metricsUrl) {
  const text = await (await fetch(`${metricsUrl}/metrics`)).text();
  const open = /^vondrel_listen_streams_open (\d+)$/m.exec(text);
  if (!open) throw new Error(`no vondrel_listen_streams_open in ${metricsUrl}/metrics`);
  const accepted = /^vondrel_http_requests_total\{route="listen",status="200"\} (\d+)$/m.exec(text);
  return { open: Number(open[1]), accepted: accepted ? Number(accepted[1]) : 0 };
}
