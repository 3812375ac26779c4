// Running async code in the program's page through WebDriver.

/**
 * Runs `body` (the body of an async function; `args` is its argument list as
 * `args`) in the page and returns what it returns. A rejection comes back as
 * an Error whose message is the page's error text (the message of an Error,
 * or the rejected value itself, such as the bridge's plain-string texts);
 * `error.pageValue` holds the raw value.
 */
export async function inPage(session, body, args = []) {
  const outcome = await session.executeAsyncScript(
    `
    const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    (async (args) => { ${body} })(args).then(
      (value) => done({ value }),
      (error) => done({ failed: true, value: error instanceof Error ? error.message : error,
                        isError: error instanceof Error }));`,
    args,
  );
  if (outcome?.failed) {
    const error = new Error(String(outcome.value));
    error.pageValue = outcome.value;
    error.pageThrewError = outcome.isError;
    throw error;
  }
  return outcome?.value;
}

/**
 * Starts keeping the page's console errors, uncaught errors and unhandled
 * rejections from now on (the page's first moments are out of reach: this
 * runs after load). Once per page; `pageErrors` returns what was kept.
 */
export function trapPageErrors(session) {
  return session.executeScript(`
    if (window.__testPageErrors) return;
    const errors = window.__testPageErrors = [];
    const original = console.error;
    console.error = function (...args) {
      errors.push(args.map((arg) => (arg instanceof Error ? arg.stack || String(arg) : String(arg))).join(' '));
      return original.apply(this, args);
    };
    addEventListener('error', (event) => errors.push('uncaught: ' + event.message));
    addEventListener('unhandledrejection', (event) => errors.push('unhandled rejection: ' + event.reason));`);
}

/** The errors `trapPageErrors` kept. */
export function pageErrors(session) {
  return session.executeScript('return window.__testPageErrors');
}
