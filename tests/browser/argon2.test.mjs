// The page's Argon2 script in Chromium gives exactly native libargon2's bytes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';
import {
  nativeArgon2Hex,
  KNOWN_ANSWER_CASES,
  PARAMETER_CASES,
} from '../../testkit/argon2-reference.mjs';

let server, browser, page;

before(async () => {
  server = await serveFolder(process.env.VONDREL_WWW);
  browser = await launchChromium();
  page = await browser.newPage();
  await page.goto(`${server.origin}/`);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const hashInPage = (password, salt) =>
  page.evaluate(
    async ([pass, salt]) => {
      const result = await argon2.hash({
        pass,
        salt,
        time: 2,
        mem: 32768,
        hashLen: 64,
        parallelism: 1,
        type: argon2.ArgonType.Argon2id,
      });
      return {
        hex: Array.from(result.hash, (b) => b.toString(16).padStart(2, '0')).join(''),
        hashHex: result.hashHex,
        encoded: result.encoded,
      };
    },
    [password, salt],
  );

test('matches native libargon2 for every known-answer case', async () => {
  const seen = new Set();
  for (const { name, password, salt } of KNOWN_ANSWER_CASES) {
    const expected = nativeArgon2Hex(password, salt);
    const actual = await hashInPage(password, salt);
    assert.equal(actual.hex, expected, name);
    assert.equal(actual.hashHex, expected, `${name}: hashHex`);
    assert.match(actual.encoded, /^\$argon2id\$v=19\$m=32768,t=2,p=1\$/, `${name}: encoded`);
    seen.add(expected);
  }
  // Composed and decomposed forms are different passwords.
  assert.equal(seen.size, KNOWN_ANSWER_CASES.length);
});

test("both builds give libargon2's bytes over a table of parameters", async () => {
  // Chromium runs WebAssembly SIMD, so the page takes the SIMD build.
  assert.equal(await page.evaluate(() => argon2.build), 'simd');
  const cases = [...PARAMETER_CASES, { time: 2, mem: 32768, parallelism: 1, hashLen: 64 }];
  for (const build of ['simd', 'plain']) {
    const actual = await page.evaluate(
      async ([build, cases]) => {
        const hasher = argon2.withBuild(build);
        const results = [];
        for (const params of cases) {
          const result = await hasher.hash({
            pass: 'pässword',
            salt: 'somesalt',
            type: 2,
            ...params,
          });
          results.push(result.hashHex);
        }
        return results;
      },
      [build, cases],
    );
    cases.forEach((params, i) =>
      assert.equal(
        actual[i],
        nativeArgon2Hex('pässword', 'somesalt', params),
        `${build} ${JSON.stringify(params)}`,
      ),
    );
  }
  const unknown = await page.evaluate(() => {
    try {
      argon2.withBuild('fast');
      return null;
    } catch (error) {
      return error.message;
    }
  });
  assert.match(unknown, /cannot run the build fast/);
});

test('salt given as bytes equals the same salt given as text', async () => {
  const fromBytes = await page.evaluate(async () => {
    const result = await argon2.hash({
      pass: 'pw',
      salt: new TextEncoder().encode('12345678'),
      time: 2,
      mem: 32768,
      hashLen: 64,
      parallelism: 1,
      type: 2,
    });
    return result.hashHex;
  });
  assert.equal(fromBytes, nativeArgon2Hex('pw', '12345678'));
});

test("a 7-byte salt fails with libargon2's message and code", async () => {
  const failure = await page.evaluate(() =>
    argon2
      .hash({
        pass: 'pw',
        salt: '1234567',
        time: 2,
        mem: 32768,
        hashLen: 64,
        parallelism: 1,
        type: 2,
      })
      .then(
        () => null,
        (error) => ({ message: error.message, code: error.code }),
      ),
  );
  assert.deepEqual(failure, { message: 'Salt is too short', code: -6 });
  assert.throws(() => nativeArgon2Hex('pw', '1234567'), /Salt is too short/);
  // The module is still usable afterwards.
  assert.equal((await hashInPage('pw', '12345678')).hex, nativeArgon2Hex('pw', '12345678'));
});

test('ArgonType has the three variants', async () => {
  const types = await page.evaluate(() => ({ ...argon2.ArgonType }));
  assert.deepEqual(types, { Argon2d: 0, Argon2i: 1, Argon2id: 2 });
});
