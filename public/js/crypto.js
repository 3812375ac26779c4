// Keys and record cryptography: Argon2id key pairs, AES-GCM packets and
// HMAC-SHA-256 message signatures. The one reader of the global `argon2`
// that js/argon2.js defines.
import { bytesToHex, hexToBytes, bytesToBase64, base64ToBytes } from './encoding.js';

export const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
export const ARGON2_FAILED = 'Argon2 Failed. Check /js/argon2.js';

// Argon2id v1.3 with these settings for every key of the system.
function argon2Options(password, saltBytes) {
  const { argon2 } = globalThis;
  return {
    pass: password,
    salt: saltBytes,
    time: 2,
    mem: 1024 * 32,
    hashLen: 64,
    parallelism: 1,
    type: argon2.ArgonType.Argon2id,
  };
}

// Argon2id of `password` and `salt` (text as UTF-8, or bytes): bytes 0–31
// become the AES-GCM key, bytes 32–63 the HMAC-SHA-256 key, both extractable.
// On failure `report(ARGON2_FAILED)` is called and the failure passed on.
// `beforeHash` (optional) is awaited before the hash, which blocks the page
// while it runs: the interface uses it to let a status text paint first.
export async function deriveKeysArgon2(password, salt, { report = () => {}, beforeHash } = {}) {
  try {
    const saltBytes = typeof salt === 'string' ? new TextEncoder().encode(salt) : salt;
    if (beforeHash) await beforeHash();
    const result = await globalThis.argon2.hash(argon2Options(password, saltBytes));
    const output = result.hash;
    const encKey = await crypto.subtle.importKey(
      'raw',
      output.slice(0, 32),
      { name: 'AES-GCM' },
      true,
      ['encrypt', 'decrypt'],
    );
    const sigKey = await crypto.subtle.importKey(
      'raw',
      output.slice(32, 64),
      { name: 'HMAC', hash: 'SHA-256' },
      true,
      ['sign', 'verify'],
    );
    return { encKey, sigKey };
  } catch (error) {
    report(ARGON2_FAILED);
    throw error;
  }
}

// The Argon2 module's first use costs its compilation and the first touch of
// its 32 MiB. Paying it once with a throwaway password makes the first real
// derivation as fast as the later ones. Failures are left to real derivations.
export function warmUpArgon2() {
  if (typeof globalThis.argon2 === 'undefined') return Promise.resolve();
  return globalThis.argon2
    .hash(argon2Options('warm-up', new TextEncoder().encode(KEYCHAIN_SALT)))
    .then(
      () => {},
      () => {},
    );
}

// Encrypts a record's JSON text under a fresh 12-byte vector, or under `iv`
// (12 bytes) when given; the payload is the ciphertext followed by the
// 16-byte tag, in base64.
export async function encryptData(key, jsonData, iv = crypto.getRandomValues(new Uint8Array(12))) {
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, tagLength: 128 },
    key,
    new TextEncoder().encode(jsonData),
  );
  return { iv: bytesToHex(iv), payload: bytesToBase64(new Uint8Array(sealed)) };
}

// Fails on any defect of the packet: missing vector, payload that is not
// base64, wrong key, any altered byte.
export async function decryptData(key, packet) {
  const iv = hexToBytes(packet.iv);
  const sealed = base64ToBytes(packet.payload);
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, sealed);
  return new TextDecoder().decode(plain);
}

// HMAC-SHA-256 over the compact JSON of `messageData`, as hex.
export async function signMessage(messageData, key) {
  const text = new TextEncoder().encode(JSON.stringify(messageData));
  const signature = await crypto.subtle.sign('HMAC', key, text);
  return bytesToHex(new Uint8Array(signature));
}
