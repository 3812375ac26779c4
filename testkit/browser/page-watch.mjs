// What a Chromium page reports while a test drives it: its console lines,
// its errors (console errors, Chromium's request for a /favicon.ico the test
// servers do not have and stores answered 409 aside, and uncaught page
// errors), and its dialogs,
// each accepted at once. A test allows the errors it expects (`allow`) and
// takes off the alerts it waits for (`takeAlert`); `unexpected()` is the
// rest, leave prompts included.
//
//   const watch = watchPage(page, 'ann');
//   …
//   await watch.takeAlert('You already have this chat.');
//   assert.deepEqual(watch.unexpected(), []);

import { waitFor } from '../wait.mjs';

const ALERT_WAIT_MS = 20000;

export class PageWatch {
  /** Every console line's text, in order. */
  lines = [];
  /** Console errors as {text, url}. */
  consoleErrors = [];
  /** Console error texts and `page error: MESSAGE`, in order. */
  errors = [];
  /** The texts of the alerts (and other dialogs but the leave prompt) not taken off. */
  alerts = [];
  /** How often the page asked before it was left. */
  leavePrompts = 0;
  /** Patterns of the errors the test expects. */
  allowed = [];

  constructor(page, label) {
    this.label = label;
    page.on('console', (message) => {
      this.lines.push(message.text());
      if (message.type() !== 'error') return;
      const url = message.location()?.url ?? '';
      if (url.endsWith('/favicon.ico')) return;
      // A store refused for a record that changed meanwhile is an answer
      // the page expects (it reads, merges and stores again).
      if (url.includes('/api/hereyouare') && message.text().includes('status of 409')) return;
      this.consoleErrors.push({ text: message.text(), url });
      this.errors.push(message.text());
    });
    page.on('pageerror', (error) => this.errors.push(`page error: ${error.message}`));
    page.on('dialog', (dialog) => {
      if (dialog.type() === 'beforeunload') this.leavePrompts += 1;
      else this.alerts.push(dialog.message());
      dialog.accept().catch(() => {});
    });
  }

  /** Lets the page write errors matching `patterns` (its own reports of an expected failure). */
  allow(...patterns) {
    this.allowed.push(...patterns);
  }

  /** Waits for the alert `text` and takes it off the list. */
  async takeAlert(text, { timeoutMs = ALERT_WAIT_MS } = {}) {
    await waitFor(() => this.alerts.includes(text), {
      timeoutMs,
      what: `the alert "${text}" on ${this.label} (saw ${JSON.stringify(this.alerts)})`,
    });
    this.alerts.splice(this.alerts.indexOf(text), 1);
  }

  /** The errors not allowed, the alerts not taken off and the leave prompts, each saying which page. */
  unexpected() {
    const errors = this.errors.filter((text) => !this.allowed.some((p) => p.test(text)));
    return [
      ...errors.map((text) => `${this.label}: ${text}`),
      ...this.alerts.map((text) => `${this.label}: alert: ${text}`),
      ...Array.from({ length: this.leavePrompts }, () => `${this.label}: leave prompt`),
    ];
  }
}

/** Starts watching `page`; `label` names it in what `unexpected()` reports. */
export function watchPage(page, label = 'page') {
  return new PageWatch(page, label);
}
