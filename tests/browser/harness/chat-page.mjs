// The chat page in Chromium against three real nodes, driven as a user
// drives it, and the records on the nodes read and written from the test
// with the page's own record store and native Argon2id keys.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { webcrypto } from 'node:crypto';
import { serveFolder } from './static-server.mjs';
import { configModule } from './client-config.mjs';
import { launchChromium } from './browser.mjs';
import { NodeTrio } from './nodes.mjs';
import { nativeArgon2Hex } from './argon2-reference.mjs';

const WWW = process.env.VONDREL_WWW;
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const { createRecordStore } = await import(pathToFileURL(path.join(WWW, 'js/record-store.js')).href);

// Keys as the page derives them: Argon2id of the password, salted.
export async function derivedKeys(password, salt) {
  const output = Buffer.from(nativeArgon2Hex(password, salt), 'hex');
  const encKey = await webcrypto.subtle.importKey('raw', output.subarray(0, 32), 'AES-GCM', true, ['encrypt', 'decrypt']);
  const sigKey = await webcrypto.subtle.importKey('raw', output.subarray(32, 64), { name: 'HMAC', hash: 'SHA-256' }, true, ['sign']);
  return { encKey, sigKey };
}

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
    return createRecordStore({
      nodes: this.trio.urls.map((url, k) => ({ url, name: `Node ${k + 1}` })),
      getToken: () => token,
      getFetch: () => fetch,
      log: { error() {}, warn() {} },
    });
  }

  async readRoom(token, chatId, password) {
    return this.store(token).load(chatId, (await derivedKeys(password, chatId)).encKey);
  }

  async writeRoom(token, chatId, password, value) {
    return this.store(token).save(chatId, value, (await derivedKeys(password, chatId)).encKey);
  }

  async readKeychain(token, masterPassword) {
    return this.store(token).load('keychain', (await derivedKeys(masterPassword, KEYCHAIN_SALT)).encKey);
  }

  async writeKeychain(token, masterPassword, list) {
    return this.store(token).save('keychain', list, (await derivedKeys(masterPassword, KEYCHAIN_SALT)).encKey);
  }

  // A page in a browsing session of its own, with the token in the start URL.
  // Console errors and page errors are collected in `page.problems`
  // (Chromium's request for /favicon.ico aside); alerts are accepted and
  // collected in `page.alerts`.
  async openPage(token, { query = '' } = {}) {
    const context = await this.browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    page.problems = [];
    page.alerts = [];
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      if ((message.location()?.url ?? '').endsWith('/favicon.ico')) return;
      page.problems.push(message.text());
    });
    page.on('pageerror', (error) => page.problems.push(String(error)));
    page.on('dialog', (dialog) => {
      page.alerts.push(dialog.message());
      dialog.accept();
    });
    await page.goto(`${this.server.origin}/${query}#token=${token}`);
    return page;
  }

  async close() {
    await this.browser?.close();
    await this.trio?.stop();
    await this.server?.close();
  }
}

const displayed = (page, id) => page.evaluate((id) => getComputedStyle(document.getElementById(id)).display !== 'none', id);

export async function unlock(page, password) {
  await page.fill('#master-password', password);
  await page.press('#master-password', 'Enter');
}

export async function unlocked(page, password) {
  await unlock(page, password);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('empty-state')).display !== 'none'
    || getComputedStyle(document.getElementById('unlock-container')).display === 'none');
}

export function syncLine(page) {
  return page.textContent('#sync-status');
}

// Waits until the sync line shows `text` (default "Synced").
export async function waitForSync(page, text = 'Synced') {
  await page.waitForFunction((text) => document.getElementById('sync-status').textContent === text, text, { timeout: 20000 });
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
  await page.waitForFunction(() => ['handle-container', 'chat-app']
    .some((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));
  if (await displayed(page, 'handle-container')) {
    await page.fill('#handle-input', handle);
    await page.press('#handle-input', 'Enter');
  }
  await page.waitForFunction(() => getComputedStyle(document.getElementById('chat-app')).display !== 'none');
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
  await page.locator('.chat-list-item', { has: page.locator('h3', { hasText: name }) }).nth(n).click();
}

export const currentChatId = (page) =>
  page.textContent('#chat-id-display').then((text) => text.replace(/^ID: /, ''));

export { displayed };
