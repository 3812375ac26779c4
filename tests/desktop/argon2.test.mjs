// The page's Argon2 script inside the real program (WebKit) gives exactly
// native libargon2's bytes, under the page's own content security policy,
// with its SIMD build and with the portable one, also where the engine has
// no WebAssembly SIMD at all.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  nativeArgon2Hex,
  KNOWN_ANSWER_CASES,
  PARAMETER_CASES,
} from '../../testkit/argon2-reference.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';

let display, driver, session;

before(async () => {
  display = await startDisplay();
  driver = await startWebDriver(display.env);
  session = await driver.newSession(hubWebDriverBinary, ['--automation']);
  await session.waitForPageLoad();
});

after(async () => {
  await driver?.stop();
  await display?.stop();
});

// Resolves to the hash as hex, or to { message, code } on failure.
const HASH_IN_PAGE = `
  const [pass, salt, done] = arguments;
  argon2.hash({ pass, salt, time: 2, mem: 32768, hashLen: 64, parallelism: 1,
                type: argon2.ArgonType.Argon2id })
    .then((result) => done(result.hashHex), (error) => done({ message: error.message, code: error.code }));`;

test('matches native libargon2 for every known-answer case', async () => {
  for (const { name, password, salt } of KNOWN_ANSWER_CASES) {
    assert.equal(
      await session.executeAsyncScript(HASH_IN_PAGE, [password, salt]),
      nativeArgon2Hex(password, salt),
      name,
    );
  }
});

test("a 7-byte salt fails with libargon2's message", async () => {
  assert.deepEqual(await session.executeAsyncScript(HASH_IN_PAGE, ['pw', '1234567']), {
    message: 'Salt is too short',
    code: -6,
  });
});

// Resolves to { build, hashes } for each parameter set, or { error }.
const HASH_TABLE_IN_PAGE = `
  const [build, cases, done] = arguments;
  (async () => {
    const hasher = build === null ? argon2 : argon2.withBuild(build);
    const hashes = [];
    for (const params of cases) {
      hashes.push((await hasher.hash({ pass: 'pässword', salt: 'somesalt', type: 2, ...params })).hashHex);
    }
    return { build: hasher.build, hashes };
  })().then(done, (error) => done({ error: String(error && error.message) }));`;

const TABLE = [...PARAMETER_CASES, { time: 2, mem: 32768, parallelism: 1, hashLen: 64 }];
const expectedTable = () => TABLE.map((params) => nativeArgon2Hex('pässword', 'somesalt', params));

test("both builds give libargon2's bytes over a table of parameters", async () => {
  const expected = expectedTable();
  assert.equal((await session.executeAsyncScript(HASH_TABLE_IN_PAGE, [null, []])).build, 'simd');
  for (const build of ['simd', 'plain']) {
    const result = await session.executeAsyncScript(HASH_TABLE_IN_PAGE, [build, TABLE]);
    assert.deepEqual(result, { build, hashes: expected }, build);
  }
});

test('an engine without WebAssembly SIMD falls back to the portable build', async () => {
  const plainDriver = await startWebDriver({ ...display.env, JSC_useWasmSIMD: '0' });
  try {
    const plainSession = await plainDriver.newSession(hubWebDriverBinary, ['--automation']);
    await plainSession.waitForPageLoad();
    assert.deepEqual(await plainSession.executeAsyncScript(HASH_TABLE_IN_PAGE, [null, TABLE]), {
      build: 'plain',
      hashes: expectedTable(),
    });
    assert.match(
      (await plainSession.executeAsyncScript(HASH_TABLE_IN_PAGE, ['simd', []])).error,
      /cannot run the build simd/,
    );
  } finally {
    await plainDriver.stop();
  }
});
