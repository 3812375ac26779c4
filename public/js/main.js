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

  if (window.desktopHost) {
    const platform = navigator.userAgent.includes('Macintosh') ? 'platform-mac' : 'platform-windows';
    document.body.classList.add(platform);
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
