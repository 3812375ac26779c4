// Looking at windows and pixels on a test display with the standard X tools:
// xprop and xwininfo for window properties and geometry, ImageMagick's
// `import` for a screenshot of the whole (composited) screen.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { waitFor } from '../wait.mjs';

const run = promisify(execFile);
const TOOL_TIMEOUT_MS = 20000;

async function tool(command, args, env, options = {}) {
  return run(command, args, {
    env,
    timeout: TOOL_TIMEOUT_MS,
    maxBuffer: 256 * 1024 * 1024,
    ...options,
  });
}

/**
 * The value of property `name` of a window (`target` is ['-root'] or
 * ['-id', id]), as a list: numbers for CARDINAL/WINDOW/hex values, strings
 * for atoms and texts. An absent property gives [].
 */
export async function xprop(env, target, name) {
  const { stdout } = await tool('xprop', [...target, name], env);
  const line = stdout.split('\n').find((l) => l.startsWith(name));
  const value = line && /^[^=#]*[=#]\s?(.*)$/.exec(line)?.[1];
  if (!value || !value.trim()) return [];
  if (value.startsWith('"')) return [JSON.parse(value.slice(0, value.indexOf('"', 1) + 1))];
  return value.split(',').map((item) => {
    const text = item.trim();
    if (/^0x[0-9a-f]+$/i.test(text)) return parseInt(text, 16);
    if (/^-?\d+$/.test(text)) return Number(text);
    return text;
  });
}

/** The windows the window manager manages (_NET_CLIENT_LIST of the root). */
export async function clientWindows(env) {
  return xprop(env, ['-root'], '_NET_CLIENT_LIST');
}

/** Waits until `window` is no longer among the managed windows. */
export async function waitForWindowGone(env, window, { timeoutMs = 20000 } = {}) {
  await waitFor(async () => !(await clientWindows(env)).includes(window), {
    timeoutMs,
    intervalMs: 100,
    what: `window ${window} to go`,
  });
}

/** Managed windows whose _NET_WM_PID is `pid`. */
export async function windowsOfProcess(env, pid) {
  const found = [];
  for (const window of await clientWindows(env)) {
    const [owner] = await xprop(env, ['-id', String(window)], '_NET_WM_PID');
    if (owner === pid) found.push(window);
  }
  return found;
}

/** Waits until process `pid` has a managed, mapped window; returns its id. */
export async function waitForWindowOf(env, pid, { timeoutMs = 20000 } = {}) {
  return waitFor(
    async () => {
      const windows = await windowsOfProcess(env, pid);
      for (const window of windows) {
        if ((await windowGeometry(env, window)).mapped) return window;
      }
      return null;
    },
    { timeoutMs, intervalMs: 100, what: `a mapped window of process ${pid}` },
  );
}

/**
 * Geometry of a window as xwininfo reports it: absolute position of its
 * top-left corner on the screen, size, whether it is mapped and its parent.
 */
export async function windowGeometry(env, window) {
  const { stdout } = await tool('xwininfo', ['-stats', '-children', '-id', String(window)], env);
  const field = (label) => {
    const match = new RegExp(`${label}:\\s*(\\S+)`).exec(stdout);
    if (!match) throw new Error(`xwininfo gave no "${label}" for window ${window}:\n${stdout}`);
    return match[1];
  };
  return {
    x: Number(field('Absolute upper-left X')),
    y: Number(field('Absolute upper-left Y')),
    width: Number(field('Width')),
    height: Number(field('Height')),
    depth: Number(field('Depth')),
    mapped: field('Map State') === 'IsViewable',
    parent: parseInt(field('Parent window id'), 16),
  };
}

/** Saves a PNG of the whole screen, as composited, to `path`. */
export async function screenshotScreen(env, path) {
  await tool('import', ['-window', 'root', path], env);
  return path;
}

/** An RGB image held in memory; pixel(x, y) gives [r, g, b] (0 to 255). */
export class RgbImage {
  constructor(width, height, data) {
    this.width = width;
    this.height = height;
    this.data = data;
  }

  pixel(x, y) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) {
      throw new RangeError(
        `pixel (${x}, ${y}) lies outside the ${this.width}x${this.height} image`,
      );
    }
    const at = (y * this.width + x) * 3;
    return [this.data[at], this.data[at + 1], this.data[at + 2]];
  }
}

/** Reads an image file (any format ImageMagick reads) into an RgbImage. */
export async function readImage(path) {
  const { stdout } = await tool('convert', [path, '-depth', '8', 'ppm:-'], undefined, {
    encoding: 'buffer',
  });
  // Binary PPM: "P6" width height maxval, separated by single white space, then the pixels.
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(stdout.subarray(0, 64).toString('latin1'));
  if (!header || header[3] !== '255') throw new Error(`unexpected PPM header from ${path}`);
  const [, width, height] = header.map(Number);
  return new RgbImage(width, height, stdout.subarray(header[0].length));
}

/** Largest difference of any channel between two [r, g, b] colours. */
export function colourDistance(a, b) {
  return Math.max(...a.map((value, i) => Math.abs(value - b[i])));
}

/** Parses "rgb(18, 16, 22)" (as computed styles give it) into [18, 16, 22]. */
export function parseCssRgb(text) {
  const match = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(text);
  if (!match) throw new Error(`not an rgb() colour: ${text}`);
  return match.slice(1, 4).map(Number);
}

/** Where the pointer is on the screen, as [x, y]. */
async function pointerAt(env) {
  const { stdout } = await tool('xdotool', ['getmouselocation', '--shell'], env);
  return [Number(/^X=(\d+)$/m.exec(stdout)?.[1]), Number(/^Y=(\d+)$/m.exec(stdout)?.[1])];
}

/**
 * Real pointer input through the X server's test extension (xdotool): each
 * step is [action, ...args] with action "move" (x, y on the screen), "down",
 * "up" (button number) or "click" (button, repeat count). Steps run in order,
 * with `pauseMs` between them so the window manager sees separate events. A
 * move waits until the pointer is there (not with xdotool's --sync, which
 * waits for the pointer to leave where it was, in vain when it is there
 * already).
 */
export async function pointer(env, steps, { pauseMs = 60 } = {}) {
  for (const [action, ...args] of steps) {
    const at = action === 'move' ? [Math.round(args[0]), Math.round(args[1])] : null;
    const command = {
      move: at && ['mousemove', String(at[0]), String(at[1])],
      down: ['mousedown', String(args[0] ?? 1)],
      up: ['mouseup', String(args[0] ?? 1)],
      click: ['click', '--repeat', String(args[1] ?? 1), '--delay', '80', String(args[0] ?? 1)],
    }[action];
    if (!command) throw new Error(`unknown pointer action ${action}`);
    await tool('xdotool', command, env);
    if (at) {
      await waitFor(
        async () => {
          const [x, y] = await pointerAt(env);
          return x === at[0] && y === at[1];
        },
        { what: `the pointer at ${at.join(', ')}` },
      );
    }
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
}

/** The window manager's states of `window` (_NET_WM_STATE), without the prefix. */
export async function windowStates(env, window) {
  const atoms = await xprop(env, ['-id', String(window)], '_NET_WM_STATE');
  return atoms.map((atom) => String(atom).replace(/^_NET_WM_STATE_/, ''));
}

/**
 * Real key presses through the X server's test extension (xdotool), to
 * `window`: the window manager is asked to activate it, and the keys go once
 * it has the keyboard focus. `keys` are xdotool key names ("Escape",
 * "Return", "alt+c").
 */
export async function pressKeys(env, window, keys) {
  await waitFor(
    async () => {
      const { stdout } = await tool('xdotool', ['getwindowfocus'], env);
      if (Number(stdout.trim()) === window) return true;
      await tool('xdotool', ['windowactivate', String(window)], env);
      return false;
    },
    { intervalMs: 200, what: `window ${window} to have the keyboard focus` },
  );
  await tool('xdotool', ['key', '--delay', '80', ...keys], env);
}
