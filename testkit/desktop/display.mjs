// A private X display for the whole-program tests: Xvfb on a free display
// number, openbox as the window manager (maximise, minimise, placement, the
// close command) and xcompmgr as the compositing manager (without it no window
// can be see-through). xcompmgr runs without its own shadows: the program
// draws its own.
//
// Everything runs with a private HOME and XDG folders in a temporary folder,
// so neither the tools nor the program under test touch the user's files.
//
//   const display = await startDisplay();
//   try { ... spawn things with display.env ... } finally { await display.stop(); }

import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { sharedCacheDir } from './paths.mjs';
import { waitFor } from '../wait.mjs';
import { Launched, temporaryFolder } from './process.mjs';
import { withX11 } from './x11.mjs';
import { xprop } from './xwindows.mjs';

/** How many times a display is set up afresh before its start counts as failed. */
const START_ATTEMPTS = 3;

/**
 * Starts Xvfb, openbox and xcompmgr and waits until the window manager manages
 * and the compositing manager composites. Returns a Display; call stop() in
 * every case (it also cleans up after a partial start).
 *
 * A start is tried again on a new display when it fails: while test files run
 * side by side, an Xvfb that is shutting down can remove the socket of the
 * display number a new Xvfb has just taken, and nothing can then connect
 * ("Failed to open the display").
 */
export async function startDisplay({ width = 1600, height = 1000 } = {}) {
  for (let attempt = 1; ; attempt++) {
    const display = new Display();
    try {
      await display.start(width, height);
      return display;
    } catch (error) {
      await display.stop();
      if (attempt >= START_ATTEMPTS) throw error;
    }
  }
}

export class Display {
  /** The display name, ":N". */
  name = null;
  /** Screen size in pixels. */
  width = 0;
  height = 0;
  /** Environment for every process on this display (private HOME and XDG folders). */
  env = null;
  /** The temporary folder holding the private HOME and XDG folders. */
  folder = null;

  #processes = []; // Xvfb, openbox, xcompmgr: ended in reverse order

  async start(width, height) {
    this.width = width;
    this.height = height;
    this.folder = await mkdtemp(join(tmpdir(), 'vondrel-desktop-'));
    temporaryFolder.remember(this.folder);
    const dirs = {};
    for (const [key, sub] of [
      ['HOME', 'home'],
      ['XDG_CONFIG_HOME', 'config'],
      ['XDG_DATA_HOME', 'data'],
      ['XDG_CACHE_HOME', 'cache'],
      ['XDG_STATE_HOME', 'state'],
      ['XDG_RUNTIME_DIR', 'runtime'],
    ]) {
      dirs[key] = join(this.folder, sub);
      await mkdir(dirs[key], { mode: 0o700 });
    }

    const xvfb = this.#launch(
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
      process.env,
      1,
    );
    this.name = `:${await readDisplayNumber(xvfb)}`;

    const env = {
      ...process.env,
      ...dirs,
      DISPLAY: this.name,
      GDK_BACKEND: 'x11',
      // No accessibility bus, and a session bus address that leads nowhere:
      // nothing may reach the user's own session or start a bus of its own.
      NO_AT_BRIDGE: '1',
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dirs.XDG_RUNTIME_DIR, 'no-bus')}`,
      MESA_SHADER_CACHE_DIR: sharedCacheDir('mesa-shaders'),
    };
    delete env.WAYLAND_DISPLAY;
    delete env.XAUTHORITY;
    this.env = env;

    // On a loaded machine (the test run itself, two at a time) these take
    // seconds to come up; a helper that has already ended is reported at once.
    const openbox = this.#launch('openbox', ['--sm-disable'], env);
    await waitFor(() => this.#windowManagerRunning(), {
      what: `openbox to manage ${this.name}`,
      timeoutMs: HELPER_START_MS,
      stopIf: () => ended(openbox),
    });
    const xcompmgr = this.#launch('xcompmgr', [], env);
    await waitFor(() => this.#compositing(), {
      what: `xcompmgr to composite ${this.name}`,
      timeoutMs: HELPER_START_MS,
      stopIf: () => ended(xcompmgr),
    });
  }

  #launch(command, args, env, extraFds = 0) {
    const launched = new Launched(command, args, { env, extraFds });
    this.#processes.push(launched);
    return launched;
  }

  async #windowManagerRunning() {
    const [check] = await xprop(this.env, ['-root'], '_NET_SUPPORTING_WM_CHECK');
    if (!check) return false;
    const name = await xprop(this.env, ['-id', String(check)], '_NET_WM_NAME');
    return name.length > 0;
  }

  async #compositing() {
    return withX11(this.name, async (x) => (await x.selectionOwner('_NET_WM_CM_S0')) !== 0);
  }

  /** Ends xcompmgr, openbox and Xvfb (by their ids) and removes the private folders. */
  async stop() {
    for (const launched of this.#processes.reverse()) await launched.end();
    this.#processes = [];
    if (this.folder) {
      await rm(this.folder, { recursive: true, force: true });
      temporaryFolder.forget(this.folder);
    }
    this.folder = null;
  }
}

/** How long openbox and xcompmgr may take to come up. */
const HELPER_START_MS = 60000;

/** Why `launched` is no longer running, with its output; null while it runs. */
function ended(launched) {
  return launched.running() ? null : `it ended early\n${launched.describe()}`;
}

/** Xvfb writes the display number it chose to the -displayfd pipe (fd 3). */
function readDisplayNumber(xvfb) {
  return new Promise((resolve, reject) => {
    let text = '';
    const pipe = xvfb.child.stdio[3];
    pipe.setEncoding('utf8');
    pipe.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.exited.then((status) =>
      reject(
        new Error(
          `Xvfb ended before it chose a display (${JSON.stringify(status)})\n${xvfb.describe()}`,
        ),
      ),
    );
  });
}
