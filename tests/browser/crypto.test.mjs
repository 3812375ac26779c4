// Keys and the encrypted packet, in Chromium, checked against a separate
// implementation: Node's WebCrypto with keys from native libargon2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';
import { derivedKeys, nativeArgon2Hex } from '../../testkit/argon2-reference.mjs';

const WWW = process.env.VONDREL_WWW;
const PASSWORD = 'correct horse';
const SALT = '0b9e7c1d-5a3f-4d2e-8c6b-1f0a9e8d7c6b';

let server, browser;

before(async () => {
  server = await serveFolder(WWW);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The page as served; tests import the modules they exercise inside it.
async function openClient({ route } = {}) {
  const page = await browser.newPage();
  if (route) await page.route(route.pattern, route.handler);
  await page.goto(`${server.origin}/`);
  return { page };
}

test('derived keys are the two halves of the Argon2id output', async () => {
  const { page } = await openClient();
  const exported = await page.evaluate(
    async ([password, salt]) => {
      const { deriveKeysArgon2 } = await import('/js/crypto.js');
      const { bytesToHex } = await import('/js/encoding.js');
      const { encKey, sigKey } = await deriveKeysArgon2(password, salt);
      const raw = async (key) =>
        bytesToHex(new Uint8Array(await crypto.subtle.exportKey('raw', key)));
      return {
        enc: await raw(encKey),
        sig: await raw(sigKey),
        encAlg: encKey.algorithm,
        sigAlg: { name: sigKey.algorithm.name, hash: sigKey.algorithm.hash.name },
        encUsages: encKey.usages,
        sigUsages: sigKey.usages,
      };
    },
    [PASSWORD, SALT],
  );
  const expected = nativeArgon2Hex(PASSWORD, SALT);
  assert.equal(exported.enc, expected.slice(0, 64));
  assert.equal(exported.sig, expected.slice(64));
  assert.deepEqual(exported.encAlg, { name: 'AES-GCM', length: 256 });
  assert.deepEqual(exported.sigAlg, { name: 'HMAC', hash: 'SHA-256' });
  assert.deepEqual([...exported.encUsages].sort(), ['decrypt', 'encrypt']);
  assert.deepEqual([...exported.sigUsages].sort(), ['sign', 'verify']);
  await page.close();
});

test('encrypted packets: fresh vectors, tamper detection, sizes, ASCII', async () => {
  const { page } = await openClient();
  const result = await page.evaluate(
    async ([password, salt]) => {
      const { deriveKeysArgon2, encryptData, decryptData } = await import('/js/crypto.js');
      const { encKey } = await deriveKeysArgon2(password, salt);
      const text = JSON.stringify({
        messages: [{ text: 'héllo 👋 "quoted" \\ back' }],
        lastActive: 1,
      });
      const a = await encryptData(encKey, text);
      const b = await encryptData(encKey, text);
      const roundTrips = [await decryptData(encKey, a), await decryptData(encKey, b)];

      // Every byte the payload encodes, altered one at a time.
      const small = await encryptData(encKey, '[]');
      const sealed = Uint8Array.from(atob(small.payload), (c) => c.charCodeAt(0));
      const alteredAccepted = [];
      for (let i = 0; i < sealed.length; i++) {
        const copy = sealed.slice();
        copy[i] ^= 0x01;
        const payload = btoa(String.fromCharCode(...copy));
        const ok = await decryptData(encKey, { iv: small.iv, payload }).then(
          () => true,
          () => false,
        );
        if (ok) alteredAccepted.push(i);
      }
      const last = small.iv.at(-1);
      const iv = small.iv.slice(0, -1) + (last === '0' ? '1' : '0');
      const ivAccepted = await decryptData(encKey, { iv, payload: small.payload }).then(
        () => true,
        () => false,
      );
      const packetText = JSON.stringify({ timestamp: Date.now(), ...a });
      return {
        a,
        b,
        text,
        roundTrips,
        small,
        sealedLength: sealed.length,
        alteredAccepted,
        ivAccepted,
        packetText,
      };
    },
    [PASSWORD, SALT],
  );

  assert.notEqual(result.a.iv, result.b.iv);
  assert.notEqual(result.a.payload, result.b.payload);
  assert.deepEqual(result.roundTrips, [result.text, result.text]);
  assert.deepEqual(Object.keys(result.a), ['iv', 'payload']);
  assert.match(result.a.iv, /^[0-9a-f]{24}$/);
  assert.match(result.a.payload, /^[A-Za-z0-9+/]+={0,2}$/);
  // N bytes of JSON give 4 × ceil((N + 16) / 3) characters of payload.
  const n = Buffer.byteLength(result.text, 'utf8');
  assert.equal(result.a.payload.length, 4 * Math.ceil((n + 16) / 3));
  assert.equal(result.small.payload.length, 24);
  assert.equal(result.sealedLength, 18);
  assert.deepEqual(result.alteredAccepted, [], 'altered bytes must not decrypt');
  assert.equal(result.ivAccepted, false);
  assert.match(
    result.packetText,
    /^\{"timestamp":\d+,"iv":"[0-9a-f]{24}","payload":"[A-Za-z0-9+/=]+"\}$/,
  );
  await page.close();
});

test('a packet from the page decrypts in Node, and one from Node in the page', async () => {
  const { page } = await openClient();
  // Keys from native libargon2, as another client would make them.
  const { encKey, sigKey } = await derivedKeys(PASSWORD, SALT);
  const record = JSON.stringify([{ id: SALT, name: 'Ünïcode room 🗝', savedPass: 'p w' }]);

  const fromPage = await page.evaluate(
    async ([password, salt, record]) => {
      const { deriveKeysArgon2, encryptData } = await import('/js/crypto.js');
      const { encKey } = await deriveKeysArgon2(password, salt);
      return encryptData(encKey, record);
    },
    [PASSWORD, SALT, record],
  );
  const plain = await webcrypto.subtle.decrypt(
    { name: 'AES-GCM', iv: Buffer.from(fromPage.iv, 'hex'), tagLength: 128 },
    encKey,
    Buffer.from(fromPage.payload, 'base64'),
  );
  assert.equal(Buffer.from(plain).toString('utf8'), record);

  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const sealed = await webcrypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    encKey,
    Buffer.from(record, 'utf8'),
  );
  const fromNode = {
    iv: Buffer.from(iv).toString('hex'),
    payload: Buffer.from(sealed).toString('base64'),
  };
  const message = {
    id: 'm1',
    nonce: 'n',
    handle: 'Ada',
    text: 'hi ✓',
    timestamp: '2026-12-16T10:00:00.000Z',
    reactions: {},
  };
  const inPage = await page.evaluate(
    async ([password, salt, packet, message]) => {
      const { deriveKeysArgon2, decryptData, signMessage } = await import('/js/crypto.js');
      const { encKey, sigKey } = await deriveKeysArgon2(password, salt);
      return {
        text: await decryptData(encKey, packet),
        signature: await signMessage(message, sigKey),
      };
    },
    [PASSWORD, SALT, fromNode, message],
  );
  assert.equal(inPage.text, record);

  const expectedSignature = Buffer.from(
    await webcrypto.subtle.sign('HMAC', sigKey, Buffer.from(JSON.stringify(message), 'utf8')),
  ).toString('hex');
  assert.equal(inPage.signature, expectedSignature);
  assert.match(inPage.signature, /^[0-9a-f]{64}$/);
  await page.close();
});

test('hex conversions', async () => {
  const { page } = await openClient();
  const result = await page.evaluate(async () => {
    const { bytesToHex, hexToBytes } = await import('/js/encoding.js');
    return {
      hex: bytesToHex(new Uint8Array([0, 1, 15, 16, 171, 255])),
      back: Array.from(hexToBytes('00010f10abff')),
      odd: Array.from(hexToBytes('abc')),
      empty: (() => {
        try {
          hexToBytes('');
          return 'converted';
        } catch {
          return 'failed';
        }
      })(),
    };
  });
  assert.equal(result.hex, '00010f10abff');
  assert.deepEqual(result.back, [0, 1, 15, 16, 171, 255]);
  assert.deepEqual(result.odd, [0xab, 0x0c]);
  assert.equal(result.empty, 'failed');
  await page.close();
});

test('bad packets and a wrong key fail to decrypt; the session stays usable', async () => {
  const { page } = await openClient();
  const outcomes = await page.evaluate(
    async ([password, salt]) => {
      const { deriveKeysArgon2, encryptData, decryptData } = await import('/js/crypto.js');
      const { encKey } = await deriveKeysArgon2(password, salt);
      const other = (await deriveKeysArgon2('another password', salt)).encKey;
      const good = await encryptData(encKey, '{"a":1}');
      const attempt = (key, packet) =>
        decryptData(key, packet).then(
          () => 'decrypted',
          () => 'failed',
        );
      return {
        missingIv: await attempt(encKey, { payload: good.payload }),
        emptyIv: await attempt(encKey, { iv: '', payload: good.payload }),
        notBase64: await attempt(encKey, { iv: good.iv, payload: '***not base64***' }),
        wrongKey: await attempt(other, good),
        stillWorks: await decryptData(encKey, good),
      };
    },
    [PASSWORD, SALT],
  );
  assert.deepEqual(outcomes, {
    missingIv: 'failed',
    emptyIv: 'failed',
    notBase64: 'failed',
    wrongKey: 'failed',
    stillWorks: '{"a":1}',
  });
  await page.close();
});

// A derivation in the page with a `report` that collects what it is given:
// resolves to { outcome: 'derived' | failure message, reports }.
function deriveReporting(page, password, salt) {
  return page.evaluate(
    async ([password, salt]) => {
      const { deriveKeysArgon2 } = await import('/js/crypto.js');
      const reports = [];
      const outcome = await deriveKeysArgon2(password, salt, {
        report: (text) => reports.push(text),
      }).then(
        () => 'derived',
        (error) => `failed: ${error?.message ?? error}`,
      );
      return { outcome, reports };
    },
    [password, salt],
  );
}

const ARGON2_FAILURES = [
  { name: 'missing script', handler: (route) => route.fulfill({ status: 404, body: '' }) },
  {
    name: 'broken script',
    handler: (route) =>
      route.fulfill({ contentType: 'text/javascript', body: '(function () { syntax error' }),
  },
];

for (const { name, handler } of ARGON2_FAILURES) {
  test(`derivation with a ${name} reports "Argon2 Failed" and leaves the page usable`, async () => {
    const { page } = await openClient({ route: { pattern: '**/js/argon2.js', handler } });
    const { outcome, reports } = await deriveReporting(page, 'pw', '12345678');
    assert.match(outcome, /^failed: /);
    assert.deepEqual(reports, ['Argon2 Failed. Check /js/argon2.js']);
    // The rest of the page still works: the token form takes a token.
    await page.fill('#manual-token-input', 'x'.repeat(21));
    await page.click('#manual-login-form button[type=submit]');
    assert.equal(await page.textContent('#connection-status'), 'Connected');
    await page.close();
  });
}

test('a short salt fails the derivation with the same report; a good one reports nothing', async () => {
  const { page } = await openClient();
  assert.deepEqual(await deriveReporting(page, 'pw', '1234567'), {
    outcome: 'failed: Salt is too short',
    reports: ['Argon2 Failed. Check /js/argon2.js'],
  });
  assert.deepEqual(await deriveReporting(page, 'pw', '12345678'), {
    outcome: 'derived',
    reports: [],
  });
  await page.close();
});
