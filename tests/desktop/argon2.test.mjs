// The page's Argon2 script inside the real program (WebKit) gives exactly
// native libargon2's bytes, under the page's own content security policy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { nativeArgon2Hex, KNOWN_ANSWER_CASES } from '../../testkit/argon2-reference.mjs';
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
