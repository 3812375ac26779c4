// A minimal W3C WebDriver client for WebKitWebDriver, over fetch.
//
// WebKitWebDriver launches the program under test itself: a new session names
// the binary and its arguments in the "webkitgtk:browserOptions" capability,
// and the driver starts it as its own child. The program must allow
// automation (the test-only variant, started with --automation); it hands its
// one window to the session.
//
//   const driver = await startWebDriver(display.env);
//   try {
//     const session = await driver.newSession(binary, ['--automation']);
//     await session.waitForPageLoad();
//     const title = await session.title();
//   } finally {
//     await driver.stop();  // deletes the sessions, ends the driver and what it started
//   }

import { realpathSync } from 'node:fs';

import { freePort } from '../ports.mjs';
import { waitFor } from '../wait.mjs';
import { Launched, ProcessRef } from './process.mjs';

/** The key under which WebDriver returns an element reference. */
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

/**
 * WebDriver's codes for keys that have no character of their own, for
 * `Element.sendKeys` (a modifier stays pressed until NULL or the end of the text).
 */
export const Keys = Object.freeze({
  NULL: '\uE000',
  BACKSPACE: '\uE003',
  TAB: '\uE004',
  ENTER: '\uE007',
  SHIFT: '\uE008',
  CONTROL: '\uE009',
  ALT: '\uE00A',
  ESCAPE: '\uE00C',
  ARROW_UP: '\uE013',
  ARROW_DOWN: '\uE015',
});

/** A command that takes longer than this is taken to hang. */
const COMMAND_TIMEOUT_MS = 60000;

/** An error answer of the WebDriver protocol. */
export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? `HTTP ${status}`}: ${value?.message ?? ''}`);
    this.name = 'WebDriverError';
    this.error = value?.error;
    this.status = status;
  }
}

/** Starts WebKitWebDriver on a free loopback port with `env` and waits until it is ready. */
export async function startWebDriver(env) {
  const port = await freePort();
  const driver = new WebDriver(
    new Launched('WebKitWebDriver', [`--port=${port}`], { env }),
    `http://127.0.0.1:${port}`,
  );
  try {
    await waitFor(async () => (await driver.command('GET', '/status')).ready, {
      what: 'WebKitWebDriver to accept sessions',
    });
  } catch (error) {
    await driver.stop();
    throw new Error(`${error.message}\n${driver.process.describe()}`);
  }
  return driver;
}

export class WebDriver {
  #sessions = [];
  #launchedPrograms = []; // ProcessRefs of what the driver started, ended by stop()

  constructor(launched, url) {
    this.process = launched;
    this.url = url;
  }

  /** Sends one command; returns the answer's value or throws a WebDriverError. */
  async command(method, path, body) {
    const response = await fetch(this.url + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(COMMAND_TIMEOUT_MS),
    });
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text).value;
    } catch {
      throw new WebDriverError(`${method} ${path}`, response.status, { message: text });
    }
    if (!response.ok) throw new WebDriverError(`${method} ${path}`, response.status, value);
    return value;
  }

  /**
   * Starts `binary` with `args` through the driver and opens a session on
   * its window. The session's `program` is the started process.
   */
  async newSession(binary, args = []) {
    const value = await this.command('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    const session = new Session(this, value.sessionId, value.capabilities);
    this.#sessions.push(session);
    const executable = realpathSync(binary);
    const program = this.process
      .ref()
      ?.children()
      .find((child) => child.executable() === executable);
    if (!program) throw new Error(`WebKitWebDriver has no child process running ${binary}`);
    session.program = program.track();
    this.#launchedPrograms.push(program, ...program.descendants().map((helper) => helper.track()));
    return session;
  }

  /**
   * Deletes open sessions, ends the driver, then ends anything it started
   * that is still running (the program and its helper processes), by id.
   */
  async stop() {
    for (const session of this.#sessions) await session.delete().catch(() => {});
    // Helper processes started after newSession returned are found now.
    for (const program of this.#launchedPrograms.slice()) {
      this.#launchedPrograms.push(...program.descendants().map((helper) => helper.track()));
    }
    await this.process.end();
    for (const program of this.#launchedPrograms) await program.end();
  }
}

export class Session {
  /** The program the driver started for this session (a ProcessRef). */
  program = null;

  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
    this.deleted = false;
  }

  command(method, path, body) {
    return this.driver.command(method, `/session/${this.id}${path}`, body);
  }

  /** Waits until the document has loaded completely. */
  waitForPageLoad(timeoutMs = 20000) {
    return waitFor(
      async () => (await this.executeScript('return document.readyState')) === 'complete',
      { timeoutMs, what: 'the page to load' },
    );
  }

  url() {
    return this.command('GET', '/url');
  }
  title() {
    return this.command('GET', '/title');
  }

  /** Runs `script` (a function body) in the page with `args`; returns its result. */
  executeScript(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /** Runs `script` in the page; it finishes by calling its last argument with the result. */
  executeAsyncScript(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  /** The element matching CSS `selector` (an Element), or a WebDriverError "no such element". */
  async findElement(selector) {
    const value = await this.command('POST', '/element', {
      using: 'css selector',
      value: selector,
    });
    return new Element(this, value[ELEMENT_KEY]);
  }

  /**
   * Types `strokes` into whatever has the focus, as key presses (WebDriver
   * "Element Send Keys" on the active element, which already has the
   * focus: nothing else is focused or clicked). A stroke is a text typed
   * key by key, or an array of keys held together (a chord such as
   * [Keys.CONTROL, 'k'], the modifiers first). WebKit's "Perform Actions"
   * is not used: after a key press that starts a request through the host's
   * bridge it stops answering.
   */
  async pressKeys(...strokes) {
    for (const stroke of strokes) {
      const text = Array.isArray(stroke) ? stroke.join('') + Keys.NULL : stroke;
      const active = await this.command('GET', '/element/active');
      await new Element(this, active[ELEMENT_KEY]).sendKeys(text);
    }
  }

  /** The window's position and size: {x, y, width, height}. */
  windowRect() {
    return this.command('GET', '/window/rect');
  }

  /** Closes the session's window (WebDriver "Close Window"). */
  closeWindow() {
    return this.command('DELETE', '/window');
  }

  /** Ends the session; the driver then ends the program it started. */
  async delete() {
    if (this.deleted) return;
    this.deleted = true;
    await this.driver.command('DELETE', `/session/${this.id}`);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  #get(what) {
    return this.session.command('GET', `/element/${this.id}/${what}`);
  }

  /** Whether WebDriver considers the element displayed to the user. */
  isDisplayed() {
    return this.#get('displayed');
  }
  /** The element's rect in CSS pixels: {x, y, width, height}. */
  rect() {
    return this.#get('rect');
  }
  /** The computed value of CSS property `name`. */
  cssValue(name) {
    return this.#get(`css/${encodeURIComponent(name)}`);
  }
  text() {
    return this.#get('text');
  }
  /** WebDriver "Element Click": scrolls it into view and clicks its centre. */
  click() {
    return this.session.command('POST', `/element/${this.id}/click`, {});
  }
  /**
   * WebDriver "Element Send Keys": focuses the element and types `text` as
   * key presses, so the page's own key and input handlers run; `Keys` gives
   * Enter and the modifiers.
   */
  sendKeys(text) {
    return this.session.command('POST', `/element/${this.id}/value`, { text });
  }
}
