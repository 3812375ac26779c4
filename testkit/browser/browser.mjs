// Debian's Chromium, driven by playwright-core, for tests of the page in an
// ordinary browser.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Collects the console entries of a page as { type, text }.
export function recordConsole(page) {
  const entries = [];
  page.on('console', (message) => entries.push({ type: message.type(), text: message.text() }));
  return entries;
}
