// A desktop secret store that stops answering (gnome-keyring's Secret
// Service stopped with SIGSTOP: it keeps its name on the bus, and every call
// to it waits) holds up neither the window nor the start: the host answers
// the page's other calls meanwhile, gives the page the store's failure after
// its time limit, and the page carries on with the token card. Once the
// store answers again, the token it keeps comes back.

import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';

import { waitFor } from '../../testkit/wait.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { inPage } from '../../testkit/desktop/page.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { startSecretService } from '../../testkit/desktop/secret-service.mjs';
import {
  TOKEN_CARD,
  UNLOCK_CARD,
  forgetOffered,
  startScreen,
} from '../../testkit/desktop/start-screen.mjs';
import { Keys, startWebDriver } from '../../testkit/desktop/webdriver.mjs';

// The host gives the secret store 10 s to answer; this wait holds that and
// a busy machine's start of the program.
const HUNG_STORE_WAIT_MS = 40000;
// Long enough to pass as a token; no node is asked in this file.
const TOKEN = 'vt1.token-of-the-hung-store-test';

let display;
let secrets;
let driver;
let program; // the WebDriver session on the program that runs now

before(async () => {
  display = await startDisplay();
  // No secret store, no test: a failure to start one fails the file.
  secrets = await startSecretService(display);
  driver = await startWebDriver(secrets.env);
});

after(async () => {
  secrets?.resume();
  await driver?.stop();
  await secrets?.stop();
  await display?.stop();
});

async function restartProgram() {
  if (program) {
    const previous = program;
    program = null;
    await previous.delete();
    assert.ok(await previous.program.waitForExit(20000), 'the program ends with its session');
  }
  program = await driver.newSession(hubWebDriverBinary, ['--automation']);
  await program.waitForPageLoad();
}

const shown = async (selector) => (await program.findElement(selector)).isDisplayed();

it('a hung secret store holds up neither the window nor the start; the token card comes', async () => {
  await restartProgram();
  assert.deepEqual(await startScreen(program), TOKEN_CARD);
  await (await program.findElement('#remember-token-input')).click();
  await (await program.findElement('#manual-token-input')).sendKeys(TOKEN + Keys.ENTER);
  await waitFor(() => shown('#unlock-container'), { what: 'the unlock card after the token' });
  await waitFor(() => forgetOffered(program), { what: 'the host to report the token remembered' });

  secrets.pause();
  try {
    await restartProgram();
    // While a question to the store waits, the host answers the page's
    // other calls; the question then fails with the host's text.
    const outcome = await inPage(
      program,
      `
      let recallSettled = false;
      const recall = desktopHost.token.recall().then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      );
      recall.finally(() => (recallSettled = true));
      const maximized = await desktopHost.window.current().isMaximized();
      return { maximized, answeredWhileWaiting: !recallSettled, recall: await recall };`,
    );
    assert.deepEqual(outcome, {
      maximized: false,
      answeredWhileWaiting: true,
      recall: { error: 'the secret store did not answer within 10 s' },
    });
    assert.deepEqual(await startScreen(program, HUNG_STORE_WAIT_MS), TOKEN_CARD);
    assert.equal(await forgetOffered(program), false);
  } finally {
    secrets.resume();
  }

  await restartProgram();
  assert.deepEqual(await startScreen(program), UNLOCK_CARD, 'the kept token comes back');
  assert.equal(await forgetOffered(program), true);
});
