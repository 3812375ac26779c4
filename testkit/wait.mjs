// Bounded polling, the one way tests and benchmarks wait for something that
// is expected to happen. It bounds a wait; it measures nothing.
//
//   const value = await waitFor(() => probe(), { what: 'the node to answer' });
//
// A probe that returns a falsy value or throws is asked again after
// `intervalMs`, until `timeoutMs` has passed; then waitFor throws an Error
// naming `what`, whose message ends with the probe's last error (if its last
// answer was one) and whose `cause` is that error. `stopIf()`, asked after
// each probe that did not succeed, returns a reason (a string) when waiting
// longer is pointless, e.g. the process that should answer has ended.

import { setTimeout as delay } from 'node:timers/promises';

export const DEFAULT_TIMEOUT_MS = 15000;
export const DEFAULT_INTERVAL_MS = 50;

/** Polls `probe` until it returns a truthy value and returns that value. */
export async function waitFor(
  probe,
  {
    timeoutMs = DEFAULT_TIMEOUT_MS,
    intervalMs = DEFAULT_INTERVAL_MS,
    what = 'condition',
    stopIf,
  } = {},
) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    const hopeless = stopIf?.();
    if (hopeless) {
      throw new Error(`gave up waiting for ${what}: ${hopeless}`, { cause: lastError });
    }
    if (Date.now() >= deadline) {
      const last = lastError ? ` (last error: ${lastError?.message ?? lastError})` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last}`, {
        cause: lastError,
      });
    }
    await delay(intervalMs);
  }
}

/** `promise`, or a rejection naming `what` once `ms` have passed (the promise is not stopped). */
export function bounded(promise, ms, what) {
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}
