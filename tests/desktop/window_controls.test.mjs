// The title bar of the real program behaving like a window's, driven by real
// pointer input on a private X display with a window manager: dragging,
// double press, the three buttons, resizing from the edges; and target=_blank
// links handed to the system's handler for their scheme (a test handler
// registered through the display's private XDG folders).

import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDisplay } from '../../testkit/desktop/display.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import {
  pointer,
  waitForWindowGone,
  waitForWindowOf,
  windowGeometry,
  windowStates,
} from '../../testkit/desktop/xwindows.mjs';

const EXIT_WAIT_MS = 20000;

let display;
let driver;
let session;
let xWindow;
let openedLog;

/**
 * Registers a handler for https and mailto addresses in the display's private
 * XDG folders: a script that appends each address it is given to a file.
 */
async function registerTestHandler(env) {
  openedLog = join(display.folder, 'opened.txt');
  const script = join(display.folder, 'test-handler.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`);
  await chmod(script, 0o755);
  const applications = join(env.XDG_DATA_HOME, 'applications');
  await mkdir(applications, { recursive: true });
  await writeFile(
    join(applications, 'vondrel-test-handler.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Test handler',
      `Exec=${script} %u`,
      'MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;',
      'NoDisplay=true',
      '',
    ].join('\n'),
  );
  await writeFile(
    join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    [
      '[Default Applications]',
      'x-scheme-handler/https=vondrel-test-handler.desktop',
      'x-scheme-handler/http=vondrel-test-handler.desktop',
      'x-scheme-handler/mailto=vondrel-test-handler.desktop',
      '',
    ].join('\n'),
  );
}

async function openedAddresses() {
  try {
    return (await readFile(openedLog, 'utf8')).split('\n').filter(Boolean);
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

before(async () => {
  display = await startDisplay();
  await registerTestHandler(display.env);
  driver = await startWebDriver(display.env);
  session = await driver.newSession(hubWebDriverBinary, ['--automation']);
  await session.waitForPageLoad();
  xWindow = await waitForWindowOf(display.env, session.program.pid);
});
after(async () => {
  await driver?.stop();
  await display?.stop();
});

const frame = () => windowGeometry(display.env, xWindow);
const states = () => windowStates(display.env, xWindow);
const isMaximized = async () => (await states()).includes('MAXIMIZED_HORZ');

/** The screen position of a point of element `selector`, by fractions of its box. */
async function onScreen(selector, fx = 0.5, fy = 0.5) {
  const content = await session.windowRect();
  const box = await session.executeScript(
    'const r = document.querySelector(arguments[0]).getBoundingClientRect();' +
      'return { x: r.x, y: r.y, width: r.width, height: r.height };',
    [selector],
  );
  return [
    Math.round(content.x + box.x + box.width * fx),
    Math.round(content.y + box.y + box.height * fy),
  ];
}

/** Whether the program itself (GTK's view of the window) holds it maximised. */
const programSaysMaximized = () =>
  session.executeAsyncScript('desktopHost.window.current().isMaximized().then(arguments[0])');

/**
 * Waits until the window manager has the window in (or out of) the maximised
 * state and the program has seen that change too: the maximise button asks the
 * program which way to go, so the next press must not come before it knows.
 */
const untilMaximized = (wanted) =>
  waitFor(
    async () => (await isMaximized()) === wanted && (await programSaysMaximized()) === wanted,
    { what: `maximised to be ${wanted}` },
  );

async function restoreIfMaximized() {
  if (await isMaximized()) {
    await session.executeAsyncScript(
      'desktopHost.window.current().unmaximize().then(arguments[0])',
    );
    await untilMaximized(false);
  }
}

/**
 * Presses at `from`, moves by (dx, dy) in steps, releases; returns how far the
 * window moved. With `follow`, the button stays down until the window has
 * followed the pointer (nudging it a pixel and back meanwhile): on a busy
 * machine the page's request to start the move can reach the window manager
 * after the last step, and a person holding the button would see it move then.
 */
async function dragBy(from, dx, dy, button = 1, { follow = false } = {}) {
  const before = await frame();
  const to = [from[0] + dx, from[1] + dy];
  await pointer(display.env, [
    ['move', ...from],
    ['down', button],
    ['move', from[0] + dx / 4, from[1] + dy / 4],
    ['move', from[0] + dx / 2, from[1] + dy / 2],
    ['move', ...to],
  ]);
  if (follow) {
    await waitFor(
      async () => {
        const now = await frame();
        if (now.x !== before.x || now.y !== before.y) return true;
        await pointer(display.env, [
          ['move', to[0] + 1, to[1]],
          ['move', ...to],
        ]);
        return false;
      },
      { what: 'the window to follow the pointer' },
    );
  }
  await pointer(display.env, [['up', button]]);
  await new Promise((resolve) => setTimeout(resolve, 300));
  const after = await frame();
  return { dx: after.x - before.x, dy: after.y - before.y, before, after };
}

describe('dragging by the title bar', () => {
  it('a press on the title text or the icon moves the window with the pointer', async () => {
    for (const selector of ['#titlebar span', '#titlebar img']) {
      const moved = await dragBy(await onScreen(selector), 60, 40, 1, { follow: true });
      assert.ok(
        Math.abs(moved.dx - 60) <= 2 && Math.abs(moved.dy - 40) <= 2,
        `dragging ${selector} by (60, 40) moved the window by (${moved.dx}, ${moved.dy})`,
      );
    }
  });

  it('a press on a window button, the gap between buttons or a non-drag element does not', async () => {
    await session.executeScript(`
      const marked = document.createElement('span');
      marked.id = 'not-a-drag-region';
      marked.dataset.dragRegion = 'false';
      marked.textContent = 'no drag';
      marked.style.cssText = 'position: absolute; left: 300px; top: 6px;';
      document.getElementById('titlebar').append(marked);`);
    // The gap: the control group's own box left of its first button.
    const group = await onScreen('.window-controls', 0, 0.5);
    const minimize = await onScreen('#minimize-btn', 0, 0.5);
    const targets = {
      'the minimise button': await onScreen('#minimize-btn', 0.5, 0.9),
      'the control group': [Math.max(group[0], minimize[0] - 1), group[1]],
      'data-drag-region="false"': await onScreen('#not-a-drag-region'),
    };
    for (const [what, at] of Object.entries(targets)) {
      const moved = await dragBy(at, 50, 30);
      assert.deepEqual([moved.dx, moved.dy], [0, 0], `dragging ${what}`);
    }
    assert.equal(await isMaximized(), false);
  });

  it('a press with the middle button neither moves nor maximises', async () => {
    const at = await onScreen('#titlebar', 0.4, 0.5);
    const moved = await dragBy(at, 50, 30, 2);
    assert.deepEqual([moved.dx, moved.dy], [0, 0]);
    await pointer(display.env, [
      ['move', ...at],
      ['click', 2, 2],
    ]);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await isMaximized(), false);
  });
});

describe('maximising and restoring', () => {
  it('a double press on the title bar maximises a normal window and restores a maximised one', async () => {
    await restoreIfMaximized();
    const normal = await frame();
    await pointer(display.env, [
      ['move', ...(await onScreen('#titlebar', 0.4, 0.5))],
      ['click', 1, 2],
    ]);
    await untilMaximized(true);
    const maximised = await frame();
    assert.ok(
      maximised.width > normal.width && maximised.height > normal.height,
      `maximised ${maximised.width}×${maximised.height}, normal ${normal.width}×${normal.height}`,
    );
    await pointer(display.env, [
      ['move', ...(await onScreen('#titlebar', 0.4, 0.5))],
      ['click', 1, 2],
    ]);
    await untilMaximized(false);
    const restored = await frame();
    assert.deepEqual([restored.width, restored.height], [normal.width, normal.height]);
  });

  it('the maximise button maximises a normal window and restores a maximised one', async () => {
    await restoreIfMaximized();
    await pointer(display.env, [
      ['move', ...(await onScreen('#maximize-btn'))],
      ['click', 1],
    ]);
    await untilMaximized(true);
    // The button has moved with the maximised window.
    await pointer(display.env, [
      ['move', ...(await onScreen('#maximize-btn'))],
      ['click', 1],
    ]);
    await untilMaximized(false);
  });
});

it('the window is resizable from its edges', async () => {
  await restoreIfMaximized();
  const content = await session.windowRect();
  const outer = await frame();
  // The frame GTK keeps around the page for the shadow is the resize border.
  const border = content.x - outer.x;
  assert.ok(border >= 4, `a border of ${border} px around the page to grab`);
  const rightEdge = [
    outer.x + outer.width - Math.ceil(border / 2),
    outer.y + Math.round(outer.height / 2),
  ];
  await pointer(display.env, [
    ['move', ...rightEdge],
    ['down', 1],
    ['move', rightEdge[0] + 40, rightEdge[1]],
    ['move', rightEdge[0] + 80, rightEdge[1]],
    ['up', 1],
  ]);
  const widened = await waitFor(
    async () => {
      const rect = await session.windowRect();
      return rect.width >= content.width + 70 ? rect : null;
    },
    { what: 'the window to widen', timeoutMs: 5000 },
  );
  assert.ok(
    Math.abs(widened.width - content.width - 80) <= 4,
    `width ${content.width} → ${widened.width}`,
  );
  assert.equal(widened.height, content.height);
  // The web view lays the page out again a moment after the window grew.
  const innerWidth = await waitFor(
    async () => {
      const width = await session.executeScript('return window.innerWidth');
      return width === widened.width ? width : null;
    },
    { what: `the page to follow the window to ${widened.width} px`, timeoutMs: 5000 },
  ).catch(() => session.executeScript('return window.innerWidth'));
  assert.equal(innerWidth, widened.width, 'the page follows the window');
});

describe('links that open elsewhere', () => {
  before(async () => {
    await session.executeScript(`
      const links = document.createElement('div');
      links.id = 'test-links';
      links.style.cssText = 'position: fixed; left: 300px; top: 200px; z-index: 100000; background: white;';
      links.innerHTML = \`
        <a id="web" href="HTTPS://Example.ORG/a?b=c" target="_blank"><b id="web-inner">web</b></a>
        <a id="mail" href="mailto:ab" target="_blank">mail</a>
        <a id="mail-short" href="mailto:a" target="_blank">short mail</a>
        <a id="ipv6" href="https://[::1]/x" target="_blank">ipv6</a>
        <a id="same-window" href="https://example.org/same">same window</a>
        <a id="ftp" href="ftp://example.org/f" target="_blank">ftp</a>
        <a id="inspector" href="inspector.html" target="_blank">inspector</a>\`;
      document.body.append(links);`);
  });

  it('a click inside a target=_blank link hands its resolved address to the handler; the window stays', async () => {
    const page = await session.url();
    await (await session.findElement('#web-inner')).click();
    await (await session.findElement('#mail')).click();
    await waitFor(async () => (await openedAddresses()).length >= 2, {
      what: 'the test handler to run twice',
    });
    // Each address goes to a handler process of its own; they may finish in either order.
    assert.deepEqual((await openedAddresses()).sort(), ['https://example.org/a?b=c', 'mailto:ab']);
    assert.equal(await session.url(), page);
  });

  it('addresses the open pattern refuses and links the interceptor leaves open nothing', async () => {
    const page = await session.url();
    const before = await openedAddresses();
    for (const id of ['mail-short', 'ipv6', 'ftp', 'inspector', 'same-window']) {
      await (await session.findElement(`#${id}`)).click();
    }
    // A last accepted one, so that the handler has had time to run for any before it.
    await (await session.findElement('#mail')).click();
    await waitFor(async () => (await openedAddresses()).length > before.length, {
      what: 'the last address',
    });
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual((await openedAddresses()).slice(before.length), ['mailto:ab']);
    assert.equal(await session.url(), page, 'the window never left the page');
    const windows = await session.command('GET', '/window/handles');
    assert.equal(windows.length, 1, 'no further window');
  });
});

describe('the minimise and close buttons', () => {
  it('the minimise button minimises the window', async () => {
    await pointer(display.env, [
      ['move', ...(await onScreen('#minimize-btn'))],
      ['click', 1],
    ]);
    await waitFor(async () => (await states()).includes('HIDDEN'), {
      what: 'the window to be minimised',
    });
  });

  it('the close button ends the program', async () => {
    // Back from the task bar, as a user would bring it.
    await pointer(display.env, []);
    await session.executeScript('return 1');
    const { execFile } = await import('node:child_process');
    await new Promise((resolve, reject) =>
      execFile(
        'xdotool',
        ['windowactivate', '--sync', String(xWindow)],
        { env: display.env, timeout: 10000 },
        (error) => (error ? reject(error) : resolve()),
      ),
    );
    await waitFor(async () => !(await states()).includes('HIDDEN'), {
      what: 'the window to come back',
    });
    const helpers = session.program.descendants();
    await pointer(display.env, [
      ['move', ...(await onScreen('#close-btn'))],
      ['click', 1],
    ]);
    assert.ok(await session.program.waitForExit(EXIT_WAIT_MS), `${session.program} still runs`);
    for (const helper of helpers)
      assert.ok(await helper.waitForExit(EXIT_WAIT_MS), `helper ${helper} still runs`);
    await waitForWindowGone(display.env, xWindow);
  });
});
