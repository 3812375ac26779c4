// The client: one closure over the session state, created once the document
// has been parsed. Nothing is exported to the page's global object.
//
// This file is a build template: the node list below comes from the
// deployment settings.
document.addEventListener('DOMContentLoaded', () => {
  'use strict';

  // --- Configuration --------------------------------------------------------

  const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;
  const NODES = @VONDREL_NODES_JS@;

  const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
  const HANDLE_STORAGE_KEY = 'vondrel_handle';
  const MIN_MANUAL_TOKEN_LENGTH = 21;
  const ARGON2_FAILED = 'Argon2 Failed. Check /js/argon2.js';

  // --- Session state --------------------------------------------------------

  let authToken = null;
  let masterKey = null;
  let userChatList = [];
  let currentChatId = null;
  let currentChatKey = null;
  let currentSignKey = null;
  let chatData = { messages: [], lastActive: Date.now() };
  let userHandle = '';
  let timerInterval = null;
  let pendingActionMsgId = null;
  let activeControllers = [];

  const byId = (id) => document.getElementById(id);
  const show = (id) => { byId(id).style.display = 'flex'; };
  const hide = (id) => { byId(id).style.display = 'none'; };

  // --- Status reporting -----------------------------------------------------

  // Writes a status text on the unlock card's message line and on the chat's
  // sync line, and to the console.
  function logToUI(msg, isError = false) {
    const unlockMessage = byId('unlock-message');
    if (unlockMessage) {
      unlockMessage.textContent = msg;
      unlockMessage.style.color = isError ? 'var(--danger-color)' : 'var(--secondary-color)';
    }
    const syncStatus = byId('sync-status');
    if (syncStatus) {
      syncStatus.textContent = msg;
      if (isError) syncStatus.style.color = 'var(--danger-color)';
      else syncStatus.style.removeProperty('color');
    }
    if (isError) console.error('UI:', msg);
    else console.info('UI:', msg);
  }

  // --- Encoding helpers -----------------------------------------------------

  function bytesToHex(bytes) {
    let hex = '';
    for (const byte of bytes) hex += byte.toString(16).padStart(2, '0');
    return hex;
  }

  // Pairs of digits from the start; an odd last digit is a pair of its own.
  function hexToBytes(hex) {
    if (typeof hex !== 'string' || hex.length === 0) throw new Error('No hex text to convert');
    const bytes = new Uint8Array(Math.ceil(hex.length / 2));
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
    return bytes;
  }

  function bytesToBase64(bytes) {
    let binary = '';
    const CHUNK = 0x8000;
    for (let i = 0; i < bytes.length; i += CHUNK) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    }
    return btoa(binary);
  }

  function base64ToBytes(text) {
    const binary = atob(text); // throws on text that is not base64
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // --- Keys and record cryptography ----------------------------------------

  // Resolves once the browser has had the chance to paint, so a status text
  // set just before a long synchronous step is on screen while it runs.
  function nextPaint() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }

  // Argon2id (v1.3, t = 2, m = 32 MiB, p = 1, 64 bytes) of `password` and
  // `salt` (text as UTF-8, or bytes): bytes 0–31 become the AES-GCM key,
  // bytes 32–63 the HMAC-SHA-256 key.
  async function deriveKeysArgon2(password, salt) {
    try {
      const saltBytes = typeof salt === 'string' ? new TextEncoder().encode(salt) : salt;
      await nextPaint();
      const result = await argon2.hash({
        pass: password,
        salt: saltBytes,
        time: 2,
        mem: 1024 * 32,
        hashLen: 64,
        parallelism: 1,
        type: argon2.ArgonType.Argon2id,
      });
      const output = result.hash;
      const encKey = await crypto.subtle.importKey(
        'raw', output.slice(0, 32), { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
      const sigKey = await crypto.subtle.importKey(
        'raw', output.slice(32, 64), { name: 'HMAC', hash: 'SHA-256' }, true, ['sign', 'verify']);
      return { encKey, sigKey };
    } catch (error) {
      logToUI(ARGON2_FAILED, true);
      throw error;
    }
  }

  // Encrypts a record's JSON text under a fresh 12-byte vector; the payload is
  // the ciphertext followed by the 16-byte tag, in base64.
  async function encryptData(key, jsonData) {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv, tagLength: 128 }, key, new TextEncoder().encode(jsonData));
    return { iv: bytesToHex(iv), payload: bytesToBase64(new Uint8Array(sealed)) };
  }

  // Fails on any defect of the packet: missing vector, payload that is not
  // base64, wrong key, any altered byte.
  async function decryptData(key, packet) {
    const iv = hexToBytes(packet.iv);
    const sealed = base64ToBytes(packet.payload);
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, sealed);
    return new TextDecoder().decode(plain);
  }

  // HMAC-SHA-256 over the compact JSON of `messageData`, as hex.
  async function signMessage(messageData, key) {
    const text = new TextEncoder().encode(JSON.stringify(messageData));
    const signature = await crypto.subtle.sign('HMAC', key, text);
    return bytesToHex(new Uint8Array(signature));
  }

  // The Argon2 module's first use costs its compilation, the first touch of
  // its 32 MiB and the engine's first optimisation. Pay that once the page is
  // up and idle, with a throwaway password, instead of at the first unlock.
  function warmUpArgon2() {
    const run = () => {
      if (typeof argon2 === 'undefined') return;
      argon2.hash({
        pass: 'warm-up', salt: KEYCHAIN_SALT, time: 2, mem: 1024 * 32, hashLen: 64,
        parallelism: 1, type: argon2.ArgonType.Argon2id,
      }).catch(() => {}); // a real derivation reports any failure
    };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 2000 });
    else setTimeout(run, 300);
  }

  // --- Three-node record store ---------------------------------------------

  // Node k (0-based) keeps parts k and k+1 modulo 3.
  const NODE_PARTS = [[0, 1], [1, 2], [2, 0]];

  // The HTTP bridge of the desktop host when it offers one, the page's own
  // fetch otherwise; chosen anew at every call.
  function storeFetch() {
    const bridge = window.desktopHost && window.desktopHost.http && window.desktopHost.http.fetch;
    return bridge ? (url, init) => window.desktopHost.http.fetch(url, init) : (url, init) => fetch(url, init);
  }

  function recordUrl(node, path, recordId) {
    return `${node.url}${path}?recordId=${encodeURIComponent(recordId)}`;
  }

  // Cuts a packet's text into three parts: two of ceil(L / 3) characters and
  // the rest.
  function splitPacket(text) {
    const n = Math.ceil(text.length / 3);
    return [text.slice(0, n), text.slice(n, 2 * n), text.slice(2 * n)];
  }

  // One node's answer to a read: its parsed body, or null when it holds
  // nothing, answers with an error status, cannot be reached or sends no JSON.
  async function readNode(send, node, recordId) {
    try {
      const response = await send(recordUrl(node, '/api/getcurrent', recordId), {
        headers: { Authorization: 'Bearer ' + authToken },
      });
      if (!response.ok) return null;
      const body = await response.json();
      return Object.keys(Object(body)).length === 0 ? null : body;
    } catch {
      return null;
    }
  }

  // Resolves to the record's value, null (incomplete), {isEmpty: true} (no
  // node holds any part) or {error: 'DECRYPT_FAILED'}.
  async function loadFromNodes(recordId, key) {
    if (!authToken) return null;
    const id = recordId || 'default';
    const send = storeFetch();
    const answers = await Promise.all(NODES.map((node) => readNode(send, node, id)));

    const gathered = [];
    for (const answer of answers) {
      if (answer && answer.parts !== undefined) gathered.push(...answer.parts);
    }
    if (gathered.length === 0) return { isEmpty: true };

    const slots = [];
    for (const part of gathered) {
      if (part && typeof part === 'object' && 'i' in part && part.d) slots[part.i] = part.d;
    }
    if (!slots[0] || !slots[1] || !slots[2]) return null;

    try {
      const packet = JSON.parse(slots[0] + slots[1] + slots[2]);
      return JSON.parse(await decryptData(key, packet));
    } catch (error) {
      console.error('Decrypt Failed', error);
      return { error: 'DECRYPT_FAILED' };
    }
  }

  // Saves of one record go out one after the other, so every node receives
  // them in the same order and ends with the same version. While a save is
  // on its way, later saves of that record wait; only the newest waiting one
  // is sent, and everyone who asked for a save is answered when it is done.
  const recordSaves = new Map(); // record id → { waiting: {text, key, done[]} | null }

  async function sendPacket(id, text, key) {
    const { iv, payload } = await encryptData(key, text);
    const parts = splitPacket(JSON.stringify({ timestamp: Date.now(), iv, payload }));
    const send = storeFetch();
    await Promise.all(NODES.map((node, k) => {
      const body = JSON.stringify({ parts: NODE_PARTS[k].map((i) => ({ i, d: parts[i] })) });
      return send(recordUrl(node, '/api/hereyouare', id), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + authToken },
        body,
      }).catch((error) => console.warn('Node Error', error));
    }));
  }

  async function drainSaves(id, queue) {
    while (queue.waiting) {
      const { text, key, done } = queue.waiting;
      queue.waiting = null;
      try {
        await sendPacket(id, text, key);
        if (!queue.waiting) byId('sync-status').textContent = 'Synced';
      } catch (error) {
        byId('sync-status').textContent = 'Save Failed';
        console.error('Save Failed', error);
      }
      done.forEach((resolve) => resolve());
    }
    recordSaves.delete(id);
  }

  // Encrypts the record and stores two of its three parts on each node.
  // Never rejects; reports on the sync line.
  function saveToNodes(recordId, value, key) {
    if (!authToken) return Promise.resolve();
    byId('sync-status').textContent = 'Saving...';
    const id = recordId || 'default';
    let text;
    try {
      text = JSON.stringify(value);
      if (text === undefined) throw new TypeError('the record has no JSON form');
    } catch (error) {
      byId('sync-status').textContent = 'Save Failed';
      console.error('Save Failed', error);
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      let queue = recordSaves.get(id);
      const starting = !queue;
      if (starting) recordSaves.set(id, queue = { waiting: null });
      const done = queue.waiting ? [...queue.waiting.done, resolve] : [resolve];
      queue.waiting = { text, key, done };
      if (starting) drainSaves(id, queue);
    });
  }

  // --- Access token -----------------------------------------------------------

  // The text after the first "token=", up to the next "token=" or the end.
  function tokenAfterMarker(text) {
    const start = text.indexOf('token=') + 'token='.length;
    const next = text.indexOf('token=', start);
    return next === -1 ? text.slice(start) : text.slice(start, next);
  }

  function markConnected() {
    byId('connection-status').textContent = 'Connected';
  }

  function onManualToken(event) {
    event.preventDefault();
    const text = byId('manual-token-input').value.trim();
    const token = text.includes('token=') ? tokenAfterMarker(text) : text;
    if (token.length < MIN_MANUAL_TOKEN_LENGTH) return;
    authToken = token;
    hide('login-modal');
    show('unlock-container');
    markConnected();
  }

  // --- Display name -----------------------------------------------------------

  // The name stored for this window's session, or null when none is.
  function storedHandle() {
    const handle = sessionStorage.getItem(HANDLE_STORAGE_KEY);
    return handle ? handle : null;
  }

  function showChatInterface() {
    hide('handle-container');
    show('chat-app');
  }

  function onHandleSubmit(event) {
    event.preventDefault();
    userHandle = byId('handle-input').value.trim() || 'Guest';
    sessionStorage.setItem(HANDLE_STORAGE_KEY, userHandle);
    showChatInterface();
  }

  // --- Start-up ---------------------------------------------------------------

  // The title bar's window buttons, wired only inside the desktop host. Only
  // the maximised query is awaited; the other requests are sent and left.
  function wireWindowButtons(appWindow) {
    byId('minimize-btn').addEventListener('click', () => {
      appWindow.minimize();
    });
    byId('maximize-btn').addEventListener('click', async () => {
      if (await appWindow.isMaximized()) appWindow.unmaximize();
      else appWindow.maximize();
    });
    byId('close-btn').addEventListener('click', () => {
      appWindow.close();
    });
  }

  if (window.desktopHost) {
    const platform = navigator.userAgent.includes('Macintosh') ? 'platform-mac' : 'platform-windows';
    document.body.classList.add(platform);
    wireWindowButtons(window.desktopHost.window.current());
  }

  byId('handle-form').addEventListener('submit', onHandleSubmit);
  console.log('Vondrel Desktop Loaded');

  // A join invitation in the start URL pre-fills the join dialog. It is read
  // before the address is reduced to its path, so a start URL carrying both a
  // token and an invitation keeps the invitation.
  const joinId = new URLSearchParams(window.location.search).get('join');

  const fragment = window.location.hash;
  if (fragment.includes('token=')) {
    authToken = tokenAfterMarker(fragment);
    history.replaceState(null, '', window.location.pathname);
    markConnected();
  } else {
    hide('unlock-container');
    show('login-modal');
  }
  byId('manual-login-form').addEventListener('submit', onManualToken);

  if (joinId) byId('join-id-input').value = joinId;

  warmUpArgon2();
});
