// Native libargon2 (through tests/tools/argon2_reference) as the reference
// the page's Argon2 script must match byte for byte.
import { execFileSync } from 'node:child_process';

const toHex = (bytes) => Buffer.from(bytes).toString('hex');

// Raw 64-byte Argon2id hash of `password` and `salt` (text as UTF-8, or
// bytes), as hex; throws with libargon2's message on failure.
export function nativeArgon2Hex(password, salt) {
  const encode = (value) => toHex(typeof value === 'string' ? Buffer.from(value, 'utf8') : value);
  return execFileSync(process.env.ARGON2_REFERENCE, [encode(password), encode(salt)], {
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
