// The real program on a private X display (Xvfb + openbox + xcompmgr): its one
// window, the page it shows, its size and see-through corners on screen, how
// it ends, and that a second start is a second process.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDisplay } from './harness/display.mjs';
import { artifactsDir, hubBinary, hubWebDriverBinary } from './harness/paths.mjs';
import { Launched, waitFor } from './harness/process.mjs';
import { startWebDriver } from './harness/webdriver.mjs';
import { requestWindowClose } from './harness/x11.mjs';
import {
  colourDistance,
  parseCssRgb,
  readImage,
  screenshotScreen,
  waitForWindowGone,
  waitForWindowOf,
  windowGeometry,
  xprop,
} from './harness/xwindows.mjs';

const WIDTH = 1000;
const HEIGHT = 700;
const TITLE_BAR_HEIGHT = 32;
const TITLE_BAR = [18, 16, 22];
const SIDEBAR = [25, 23, 29];
// Inside the program a session starts at the token overlay, black over the main view.
const TOKEN_OVERLAY = [0, 0, 0];
/** How long a program may take to exit once its window is closed. */
const EXIT_WAIT_MS = 20000;

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

/** The X window property `name` of `window`. */
const property = (window, name) => xprop(display.env, ['-id', String(window)], name);

describe('the main window, driven through WebDriver', () => {
  let driver;
  let session;
  let xWindow;

  before(async () => {
    driver = await startWebDriver(display.env);
    session = await driver.newSession(hubWebDriverBinary, ['--automation']);
    await session.waitForPageLoad();
    xWindow = await waitForWindowOf(display.env, session.program.pid);
  });
  after(async () => {
    await driver?.stop();
  });

  /**
   * Where the page's content lies on the screen. GTK's own account of it
   * (the WebDriver window rect) must agree with _GTK_FRAME_EXTENTS where the
   * window manager lets GTK publish them; the screenshot checks below confirm
   * it pixel by pixel.
   */
  async function contentRect() {
    const rect = await session.windowRect();
    const frame = await windowGeometry(display.env, xWindow);
    const extents = await property(xWindow, '_GTK_FRAME_EXTENTS');
    if (extents.length === 4) {
      const [left, right, top, bottom] = extents;
      assert.deepEqual(
        {
          x: frame.x + left,
          y: frame.y + top,
          width: frame.width - left - right,
          height: frame.height - top - bottom,
        },
        rect,
        'the X window minus _GTK_FRAME_EXTENTS is the content rect',
      );
    }
    return rect;
  }

  // One screenshot of the whole screen, taken once the title bar has been
  // painted, shared by the checks that look at pixels and kept for people.
  let screen;
  async function screenImage() {
    screen ??= (async () => {
      const { x, y } = await contentRect();
      const path = join(artifactsDir(), 'desktop-window-screen.png');
      return waitFor(
        async () => {
          await screenshotScreen(display.env, path);
          const image = await readImage(path);
          const middleOfTitleBar = image.pixel(x + WIDTH / 2, y + TITLE_BAR_HEIGHT / 2);
          return colourDistance(middleOfTitleBar, TITLE_BAR) <= 3 ? image : null;
        },
        {
          timeoutMs: 30000,
          what: `the title bar to be painted at (${x + WIDTH / 2}, ${y + TITLE_BAR_HEIGHT / 2}); see ${path}`,
        },
      );
    })();
    return screen;
  }

  it('shows the entry page of the asset origin, with the window label script in place', async () => {
    assert.equal(await session.url(), 'vondrel://localhost/');
    assert.equal(await session.title(), 'Vondrel Doruvu Hub');
    assert.equal(
      await session.executeScript('return window.__VONDREL_BRIDGE__?.windowLabel'),
      'main',
    );
  });

  it('shows the title bar, the sidebar and the token overlay in place of the unlock card', async () => {
    // The program opens the page without a token, so the session starts at
    // the token overlay.
    const cases = [
      { id: 'titlebar', shown: true },
      { id: 'sidebar', shown: true },
      { id: 'main-view', shown: true },
      { id: 'unlock-container', shown: false },
      { id: 'login-modal', shown: true },
      { id: 'empty-state', shown: false },
      { id: 'handle-container', shown: false },
      { id: 'chat-app', shown: false },
      { id: 'create-modal', shown: false },
    ];
    for (const { id, shown } of cases) {
      const element = await session.findElement(`#${id}`);
      assert.equal(await element.isDisplayed(), shown, `#${id} displayed`);
      const computed = await element.cssValue('display');
      if (shown) {
        assert.notEqual(computed, 'none', `#${id} computed display`);
        const { width, height } = await element.rect();
        assert.ok(width > 0 && height > 0, `#${id} has an area (${width}x${height})`);
      } else {
        assert.equal(computed, 'none', `#${id} computed display`);
      }
    }
  });

  it('applies the stylesheet', async () => {
    const cases = [
      ['#titlebar', 'background-color', 'rgb(18, 16, 22)'],
      ['#titlebar', 'height', '32px'],
      ['#sidebar', 'background-color', 'rgb(25, 23, 29)'],
      ['#sidebar', 'width', '260px'],
      ['#unlock-container', 'background-color', 'rgb(255, 255, 255)'],
      ['#unlock-container', 'position', 'absolute'],
      ['body', 'border-top-left-radius', '12px'],
    ];
    for (const [selector, name, expected] of cases) {
      const element = await session.findElement(selector);
      assert.equal(await element.cssValue(name), expected, `${selector} ${name}`);
    }
    // The colours the pixel checks below look for are the ones the page uses.
    const titleBar = await (await session.findElement('#titlebar')).cssValue('background-color');
    assert.deepEqual(parseCssRgb(titleBar), TITLE_BAR);
  });

  it(`opens at ${WIDTH} × ${HEIGHT}, without a system title bar`, async () => {
    const viewport = await session.executeScript(
      'return [innerWidth, innerHeight, devicePixelRatio]',
    );
    assert.deepEqual(viewport, [WIDTH, HEIGHT, 1], 'page viewport and scale');
    // WebDriver's own screenshot never answers while the page is painted
    // without the GL compositor (WebKitGTK 2.50); the screen is read from X
    // instead (screenImage).

    const content = await contentRect();
    assert.deepEqual([content.width, content.height], [WIDTH, HEIGHT], 'window rect');

    // The X window holds the content plus GTK's invisible frame for the shadow.
    const frame = await windowGeometry(display.env, xWindow);
    assert.equal(frame.depth, 32, 'the window has an alpha channel');
    assert.ok(
      frame.x <= content.x &&
        content.x + WIDTH <= frame.x + frame.width &&
        frame.y <= content.y &&
        content.y + HEIGHT <= frame.y + frame.height,
      `content ${JSON.stringify(content)} lies inside the X window ${JSON.stringify(frame)}`,
    );

    // No decorations from the window manager: no frame extents, and its frame
    // window around ours is exactly ours.
    assert.deepEqual(
      await property(xWindow, '_NET_FRAME_EXTENTS'),
      [0, 0, 0, 0],
      '_NET_FRAME_EXTENTS',
    );
    const wmFrame = await windowGeometry(display.env, frame.parent);
    assert.deepEqual(
      [wmFrame.x, wmFrame.y, wmFrame.width, wmFrame.height],
      [frame.x, frame.y, frame.width, frame.height],
      'window manager frame = the window itself',
    );
    const [flags, , decorations] = await property(xWindow, '_MOTIF_WM_HINTS'); // flags, functions, decorations, ...
    assert.ok(flags & 2, '_MOTIF_WM_HINTS sets the decorations field');
    assert.equal(decorations, 0, '_MOTIF_WM_HINTS asks for no decorations');

    // On screen the page covers exactly WIDTH × HEIGHT pixels from the content
    // rect's corner: each edge's last row or column is the page's, the next
    // one out is not.
    const image = await screenImage();
    const { x, y } = content;
    const edges = [
      {
        edge: 'top',
        inside: [x + WIDTH / 2, y],
        outside: [x + WIDTH / 2, y - 1],
        colour: TITLE_BAR,
      },
      { edge: 'left', inside: [x, y + 400], outside: [x - 1, y + 400], colour: SIDEBAR },
      {
        edge: 'right',
        inside: [x + WIDTH - 1, y + 400],
        outside: [x + WIDTH, y + 400],
        colour: TOKEN_OVERLAY,
      },
      {
        edge: 'bottom',
        inside: [x + WIDTH / 2, y + HEIGHT - 1],
        outside: [x + WIDTH / 2, y + HEIGHT],
        colour: TOKEN_OVERLAY,
      },
    ];
    for (const { edge, inside, outside, colour } of edges) {
      const [within, beyond] = [image.pixel(...inside), image.pixel(...outside)];
      assert.ok(
        colourDistance(within, colour) <= 3,
        `${edge} edge: (${inside}) is ${within}, expected ${colour}`,
      );
      assert.ok(
        colourDistance(beyond, colour) > 40,
        `${edge} edge: (${outside}) is ${beyond}, must not be ${colour}`,
      );
    }
  });

  it('lets the screen show through its rounded corners', async () => {
    const image = await screenImage();
    const { x, y } = await contentRect();
    const background = image.pixel(2, 2); // a corner of the screen, far from the window
    // 2 px in from each corner of the content lies outside the page's 12 px
    // rounding. The screen behind must show there (darkened at most by the
    // window's shadow), not what the page paints along that edge.
    const corners = [
      { corner: 'top-left', at: [x + 2, y + 2], page: TITLE_BAR },
      { corner: 'top-right', at: [x + WIDTH - 3, y + 2], page: TITLE_BAR },
      { corner: 'bottom-left', at: [x + 2, y + HEIGHT - 3], page: SIDEBAR },
      { corner: 'bottom-right', at: [x + WIDTH - 3, y + HEIGHT - 3], page: TOKEN_OVERLAY },
    ];
    for (const { corner, at, page } of corners) {
      const pixel = image.pixel(...at);
      assert.ok(
        colourDistance(pixel, background) <= 48,
        `${corner} corner (${at}) is ${pixel}; the screen behind is ${background}`,
      );
      assert.ok(
        colourDistance(pixel, page) > 60,
        `${corner} corner (${at}) is ${pixel}, painted like the page`,
      );
    }
    const middle = image.pixel(x + WIDTH / 2, y + TITLE_BAR_HEIGHT / 2);
    assert.ok(colourDistance(middle, TITLE_BAR) <= 3, `middle of the title bar is ${middle}`);
  });

  it('casts a shadow around itself', async () => {
    const image = await screenImage();
    const { x, y } = await contentRect();
    const background = image.pixel(2, 2);
    // Just outside the middle of each edge the screen is darker than elsewhere.
    const around = [
      { side: 'above', at: [x + WIDTH / 2, y - 2] },
      { side: 'left', at: [x - 3, y + HEIGHT / 2] },
      { side: 'right', at: [x + WIDTH + 2, y + HEIGHT / 2] },
      { side: 'below', at: [x + WIDTH / 2, y + HEIGHT + 2] },
    ];
    for (const { side, at } of around) {
      const pixel = image.pixel(...at);
      assert.ok(
        pixel.every((value, i) => value <= background[i] - 8),
        `${side} the window (${at}) is ${pixel}; the screen elsewhere is ${background}`,
      );
    }
  });
});

describe('closing the window ends the program', () => {
  const closings = [
    // The host turns the page's window.close() into destroying the window.
    {
      how: "the page's window.close()",
      close: (session) => session.executeScript('setTimeout(() => window.close(), 0)'),
    },
    { how: "WebDriver's Close Window", close: (session) => session.closeWindow() },
  ];
  for (const { how, close } of closings) {
    it(`through ${how}`, async () => {
      const driver = await startWebDriver(display.env);
      try {
        const session = await driver.newSession(hubWebDriverBinary, ['--automation']);
        await session.waitForPageLoad();
        const window = await waitForWindowOf(display.env, session.program.pid);
        const helpers = session.program.descendants();

        await close(session);

        assert.ok(await session.program.waitForExit(EXIT_WAIT_MS), `${session.program} still runs`);
        for (const helper of helpers) {
          assert.ok(await helper.waitForExit(EXIT_WAIT_MS), `helper ${helper} still runs`);
        }
        await waitForWindowGone(display.env, window);
      } finally {
        await driver.stop();
      }
    });
  }

  it("through the window manager's close command, with exit status 0", async () => {
    const hub = new Launched(hubBinary, [], { env: display.env });
    let helpers = [];
    try {
      const window = await waitForWindowOf(display.env, hub.pid);
      helpers = hub.ref().descendants();

      await requestWindowClose(display.name, window);

      assert.deepEqual(
        await hub.waitForExit(EXIT_WAIT_MS),
        { code: 0, signal: null },
        hub.describe(),
      );
      for (const helper of helpers) {
        assert.ok(await helper.waitForExit(EXIT_WAIT_MS), `helper ${helper} still runs`);
      }
    } finally {
      await hub.end();
      for (const helper of helpers) await helper.end();
    }
  });
});

it('a second start is a second process with a window of its own', async () => {
  const first = new Launched(hubBinary, [], { env: display.env });
  const second = new Launched(hubBinary, [], { env: display.env });
  try {
    const windows = await Promise.all(
      [first, second].map((hub) => waitForWindowOf(display.env, hub.pid)),
    );
    assert.notEqual(windows[0], windows[1]);
    const owners = await Promise.all(
      windows.map(async (window) => (await property(window, '_NET_WM_PID'))[0]),
    );
    assert.deepEqual(owners, [first.pid, second.pid]);
    assert.notEqual(first.pid, second.pid);
    assert.ok(first.running() && second.running(), 'both programs keep running side by side');
  } finally {
    await first.end();
    await second.end();
  }
});
