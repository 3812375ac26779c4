// Without a display to open the window on, start-up fails the way every fatal
// start-up failure does: one line on standard error, exit status 101. So does
// an HTTP bridge allow-list with a pattern that does not parse: it is
// compiled at start-up, before the window is opened.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';

import { hubBinary, hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { Launched, temporaryFolder } from '../../testkit/desktop/process.mjs';

const FATAL_EXIT_STATUS = 101;
const EXIT_WAIT_MS = 20000;

const programs = [
  { name: 'vondrel-hub', binary: hubBinary, args: [] },
  { name: 'vondrel-hub-webdriver', binary: hubWebDriverBinary, args: [] },
  {
    name: 'vondrel-hub-webdriver --automation',
    binary: hubWebDriverBinary,
    args: ['--automation'],
  },
];

/** A display number with no X server behind it. */
function unservedDisplay() {
  for (let number = 4242; ; number++) {
    if (!existsSync(`/tmp/.X11-unix/X${number}`) && !existsSync(`/tmp/.X${number}-lock`))
      return `:${number}`;
  }
}

let folder;
let baseEnv;
before(async () => {
  // Private HOME and XDG folders; an empty runtime folder also means no
  // Wayland compositor can be found there.
  folder = await mkdtemp(join(tmpdir(), 'vondrel-no-display-'));
  temporaryFolder.remember(folder);
  const dirs = {
    HOME: join(folder, 'home'),
    XDG_CONFIG_HOME: join(folder, 'config'),
    XDG_DATA_HOME: join(folder, 'data'),
    XDG_CACHE_HOME: join(folder, 'cache'),
    XDG_RUNTIME_DIR: join(folder, 'runtime'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { mode: 0o700 });
  baseEnv = { ...process.env, ...dirs, NO_AT_BRIDGE: '1' };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'WAYLAND_SOCKET', 'GDK_BACKEND', 'XAUTHORITY'])
    delete baseEnv[name];
});
after(async () => {
  if (!folder) return;
  await rm(folder, { recursive: true, force: true });
  temporaryFolder.forget(folder);
});

const situations = [
  { name: 'DISPLAY and WAYLAND_DISPLAY unset', env: () => ({}) },
  { name: 'DISPLAY naming a display nobody serves', env: () => ({ DISPLAY: unservedDisplay() }) },
];

for (const situation of situations) {
  for (const program of programs) {
    it(`${program.name} with ${situation.name}: one line on stderr, exit status 101`, async () => {
      const hub = new Launched(program.binary, program.args, {
        env: { ...baseEnv, ...situation.env() },
      });
      try {
        const status = await hub.waitForExit(EXIT_WAIT_MS);
        assert.deepEqual(status, { code: FATAL_EXIT_STATUS, signal: null }, hub.describe());
        assert.match(hub.stderr, /^[^\n]+\n$/, `exactly one line on stderr:\n${hub.stderr}`);
        assert.match(hub.stderr, /^error while running the application: .*display/);
      } finally {
        await hub.end();
      }
    });
  }
}

it('vondrel-hub-webdriver with an allowed origin that is no pattern: one line on stderr, exit status 101', async () => {
  const hub = new Launched(hubWebDriverBinary, ['--test-allow-origin=https://*.vondrel.example'], {
    env: baseEnv,
  });
  try {
    const status = await hub.waitForExit(EXIT_WAIT_MS);
    assert.deepEqual(status, { code: FATAL_EXIT_STATUS, signal: null }, hub.describe());
    assert.match(hub.stderr, /^[^\n]+\n$/, `exactly one line on stderr:\n${hub.stderr}`);
    assert.equal(
      hub.stderr,
      'the generated application context failed during creation: ' +
        "URL pattern 'https://*.vondrel.example/*' does not parse: " +
        "host '*.vondrel.example' is not a domain or an IP address\n",
    );
  } finally {
    await hub.end();
  }
});
