// Native libargon2 (through tests/tools/argon2_reference) as the reference
// the page's Argon2 script must match byte for byte.
import { execFileSync } from 'node:child_process';

const toHex = (bytes) => Buffer.from(bytes).toString('hex');

// Raw Argon2id hash of `password` and `salt` (text as UTF-8, or bytes), as
// hex: by default the system's parameters (t = 2, 32 MiB, p = 1, 64 bytes),
// else `params` { time, mem (KiB), parallelism, hashLen }. Throws with
// libargon2's message on failure.
export function nativeArgon2Hex(password, salt, params) {
  const encode = (value) => toHex(typeof value === 'string' ? Buffer.from(value, 'utf8') : value);
  const chosen = params
    ? ['--params', params.time, params.mem, params.parallelism, params.hashLen].map(String)
    : [];
  return execFileSync(process.env.ARGON2_REFERENCE, [...chosen, encode(password), encode(salt)], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  }).trim();
}

// The two keys the client derives from a password and salt: Argon2id
// (native libargon2), bytes 0–31 the AES-GCM key (also as `encHex`, for a
// page to import), bytes 32–63 the HMAC key that signs messages.
export async function derivedKeys(password, salt) {
  const output = Buffer.from(nativeArgon2Hex(password, salt), 'hex');
  const encKey = await crypto.subtle.importKey('raw', output.subarray(0, 32), 'AES-GCM', true, [
    'encrypt',
    'decrypt',
  ]);
  const sigKey = await crypto.subtle.importKey(
    'raw',
    output.subarray(32, 64),
    { name: 'HMAC', hash: 'SHA-256' },
    true,
    ['sign'],
  );
  return { encKey, sigKey, encHex: toHex(output.subarray(0, 32)) };
}

// The passwords and salts every engine must agree on.
export const KNOWN_ANSWER_CASES = [
  { name: 'empty password', password: '', salt: 'Dorevazi_Lockbox_Seed_Mix1' },
  { name: 'surrounding spaces count', password: '  secret  ', salt: 'Dorevazi_Lockbox_Seed_Mix1' },
  { name: 'composed é', password: 'caf\u00e9', salt: 'Dorevazi_Lockbox_Seed_Mix1' },
  { name: 'decomposed é', password: 'cafe\u0301', salt: 'Dorevazi_Lockbox_Seed_Mix1' },
  { name: 'non-ASCII', password: 'пароль 🔑 密码', salt: '4f1c2a9e-7b3d-4e8f-9a6b-2c5d8e1f3a7b' },
  { name: '8-byte salt', password: 'password', salt: '12345678' },
  { name: 'non-ASCII salt', password: 'password', salt: 'sel-été-ü' },
];

// Parameters both WebAssembly builds must agree with libargon2 on: one to
// three passes, the smallest memory, sizes that are no multiple of four
// blocks per lane, several lanes, segments needing several blocks of
// addresses, outputs shorter and longer than 64 bytes.
export const PARAMETER_CASES = [
  { time: 1, mem: 8, parallelism: 1, hashLen: 32 },
  { time: 2, mem: 65, parallelism: 1, hashLen: 64 },
  { time: 3, mem: 257, parallelism: 1, hashLen: 16 },
  { time: 1, mem: 1031, parallelism: 1, hashLen: 64 },
  { time: 2, mem: 100, parallelism: 2, hashLen: 100 },
  { time: 3, mem: 1031, parallelism: 3, hashLen: 64 },
  { time: 2, mem: 4099, parallelism: 1, hashLen: 64 },
];
