// The program pointed at nodes a test started: the deployment settings module
// (js/config.js) naming them, the page's policy admitting them for the page's
// own fetch (its listen streams), and the HTTP bridge allowed to reach them.
// The shipped page and every other file are served as built.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { configModule } from '../browser/client-config.mjs';

/** The staged interface files the program was built from. */
const WWW = process.env.VONDREL_WWW;

/**
 * Writes the settings module and the entry page for `nodeUrls` into
 * `folder` and returns the test variant's arguments that serve them and
 * let the bridge reach those origins. `inviteBase` goes into the settings.
 */
export async function argsForNodes(folder, nodeUrls, { inviteBase } = {}) {
  assert.ok(WWW, 'VONDREL_WWW names the staged interface files');
  const configFile = join(folder, 'config.js');
  await writeFile(configFile, configModule(nodeUrls, inviteBase ? { inviteBase } : {}));
  const html = await readFile(join(WWW, 'index.html'), 'utf8');
  const policy = /connect-src [^;"]*/;
  assert.match(html, policy, 'the page names its connect sources');
  const indexFile = join(folder, 'index.html');
  await writeFile(indexFile, html.replace(policy, `connect-src 'self' ${nodeUrls.join(' ')}`));
  return [
    `--test-asset=/js/config.js=${configFile}`,
    // The window loads "/": both names serve the page with the test policy.
    `--test-asset=/=${indexFile}`,
    `--test-asset=/index.html=${indexFile}`,
    ...nodeUrls.map((url) => `--test-allow-origin=${url}`),
  ];
}
