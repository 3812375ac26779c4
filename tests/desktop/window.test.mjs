// The real program on a private X display (Xvfb + openbox + xcompmgr): its one
// window, the page it shows, its size and see-through corners on screen, how
// it ends, how a close request asks a page with unsaved changes first, and
// that a second start is a second process.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDisplay } from '../../testkit/desktop/display.mjs';
import { artifactsDir, hubBinary, hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { Launched } from '../../testkit/desktop/process.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { requestWindowClose } from '../../testkit/desktop/x11.mjs';
import {
  clientWindows,
  colourDistance,
  parseCssRgb,
  pointer,
  pressKeys,
  readImage,
  screenshotScreen,
  waitForWindowGone,
  waitForWindowOf,
  windowGeometry,
  windowsOfProcess,
  xprop,
} from '../../testkit/desktop/xwindows.mjs';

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

describe('a close request asks the page first', () => {
  // The program is started without --automation: WebKit answers a close
  // request for a page under automation without ever asking it (WebKitGTK
  // 2.50), so what the page says is seen only in a window nobody drives. The
  // page is a stand-in for the chat page, served in its place: a press
  // anywhere arms it and paints it green (so the test sees its input has
  // landed, and WebKit, which asks only a page the user has interacted with,
  // asks this one); once armed, a page that `objects` prevents the unload in
  // its beforeunload handler, as the chat page does while a change has not
  // reached the nodes. Its button asks the host to close the window the way
  // the title bar's close button does.
  const ARMED = [0, 160, 0];
  const CLICK_AT = [500, 400]; // in the page, away from its button
  const BUTTON_AT = [200, 140];
  const QUESTION_TITLE = 'Vondrel Doruvu Hub';

  const standInPage = ({ objects }) => `<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; background: rgb(255, 255, 255); }
  body.armed { background: rgb(${ARMED.join(', ')}); }
  #close { position: fixed; left: ${BUTTON_AT[0] - 100}px; top: ${BUTTON_AT[1] - 40}px;
           width: 200px; height: 80px; }
</style></head><body>
<button id="close">close</button>
<script>
  addEventListener('pointerdown', () => document.body.classList.add('armed'));
  addEventListener('beforeunload', (event) => {
    if (!${objects} || !document.body.classList.contains('armed')) return;
    event.preventDefault();
    event.returnValue = '';
  });
  document.getElementById('close').addEventListener('click', () =>
    desktopHost.window.current().close());
</script></body></html>
`;

  const pageFiles = {};
  before(async () => {
    for (const objects of [true, false]) {
      pageFiles[objects] = join(display.folder, `stand-in-page-${objects}.html`);
      await writeFile(pageFiles[objects], standInPage({ objects }));
    }
  });

  /** The program showing the stand-in page, and its window. */
  async function startWithPage({ objects }) {
    const hub = new Launched(hubWebDriverBinary, [`--test-asset=/=${pageFiles[objects]}`], {
      env: display.env,
    });
    return { hub, window: await waitForWindowOf(display.env, hub.pid) };
  }

  /** Ends the program if it still runs, and every helper process it had. */
  async function endAll(hub, helpers) {
    await hub.end();
    for (const helper of helpers) await helper.end();
  }

  /** Screen position of a point of the page, from the X window and GTK's frame extents. */
  async function onScreen(window, [x, y]) {
    const frame = await windowGeometry(display.env, window);
    const [left = 0, , top = 0] = await property(window, '_GTK_FRAME_EXTENTS');
    return [frame.x + left + x, frame.y + top + y];
  }

  /**
   * Presses in the page until it shows it has been armed (it may still be
   * loading); returns the program's helper processes, the page's among them.
   */
  async function arm(hub, window) {
    const at = await onScreen(window, CLICK_AT);
    const path = join(artifactsDir(), 'desktop-close-question-arming.png');
    await waitFor(
      async () => {
        await pointer(display.env, [
          ['move', ...at],
          ['click', 1],
        ]);
        await screenshotScreen(display.env, path);
        return colourDistance((await readImage(path)).pixel(...at), ARMED) <= 3;
      },
      { timeoutMs: 30000, intervalMs: 300, what: `the page to take the press; see ${path}` },
    );
    return hub.ref()?.descendants() ?? [];
  }

  const requests = [
    {
      how: "the window manager's close command",
      request: (window) => requestWindowClose(display.name, window),
    },
    {
      how: "the page's close button",
      request: async (window) =>
        pointer(display.env, [
          ['move', ...(await onScreen(window, BUTTON_AT))],
          ['click', 1],
        ]),
    },
  ];

  /** Waits for the program's question: its own dialog window, transient for the main window. */
  async function untilQuestion(hub, window) {
    const question = await waitFor(
      async () => {
        for (const other of await windowsOfProcess(display.env, hub.pid)) {
          if (other === window) continue;
          const [parent] = await property(other, 'WM_TRANSIENT_FOR');
          if (parent === window) return other;
        }
        return null;
      },
      {
        what: 'the question whether to close anyway',
        stopIf: () => !hub.running() && 'the program ended',
      },
    );
    assert.deepEqual(await property(question, '_NET_WM_WINDOW_TYPE'), [
      '_NET_WM_WINDOW_TYPE_DIALOG',
    ]);
    assert.deepEqual(await property(question, '_NET_WM_NAME'), [QUESTION_TITLE]);
    return question;
  }

  for (const { how, request } of requests) {
    it(`with an unsaved change, ${how} asks; the window stays until "Close Anyway"`, async () => {
      const { hub, window } = await startWithPage({ objects: true });
      let helpers = [];
      try {
        helpers = await arm(hub, window);
        // Escape, Return (keeping it is the default) and Keep Open's mnemonic
        // each keep the window.
        for (const keys of [['Escape'], ['Return'], ['alt+k']]) {
          await request(window);
          const question = await untilQuestion(hub, window);
          assert.ok((await clientWindows(display.env)).includes(window), 'the window is there');
          await pressKeys(display.env, question, keys);
          await waitForWindowGone(display.env, question);
          assert.ok(hub.running(), `the program still runs after ${keys}: ${hub.describe()}`);
          assert.ok(
            (await windowGeometry(display.env, window)).mapped,
            `the window is still shown after ${keys}`,
          );
        }
        // The next request asks again (so the page and the window both stayed).
        await request(window);
        const question = await untilQuestion(hub, window);
        await pressKeys(display.env, question, ['alt+c']);
        assert.deepEqual(
          await hub.waitForExit(EXIT_WAIT_MS),
          { code: 0, signal: null },
          hub.describe(),
        );
        await waitForWindowGone(display.env, window);
      } finally {
        await endAll(hub, helpers);
      }
    });
  }

  it('with nothing unsaved, either request closes the window without a question', async () => {
    for (const { how, request } of requests) {
      const { hub, window } = await startWithPage({ objects: false });
      let helpers = [];
      try {
        helpers = await arm(hub, window);
        await request(window);
        // A question would hold the program until it is answered.
        assert.deepEqual(
          await hub.waitForExit(EXIT_WAIT_MS),
          { code: 0, signal: null },
          `${how}: ${hub.describe()}`,
        );
        await waitForWindowGone(display.env, window);
      } finally {
        await endAll(hub, helpers);
      }
    }
  });

  it('a web process that has stopped or died does not hold the window', async () => {
    const faults = [
      { what: 'stopped', signal: 'SIGSTOP' },
      { what: 'killed', signal: 'SIGKILL' },
    ];
    for (const { what, signal } of faults) {
      const { hub, window } = await startWithPage({ objects: true });
      let helpers = [];
      let webProcess;
      try {
        helpers = await arm(hub, window);
        webProcess = helpers.find(
          (helper) => basename(helper.executable() ?? '') === 'WebKitWebProcess',
        );
        assert.ok(webProcess, `the program's web process among ${helpers.join(', ')}`);
        webProcess.signalNow(signal);
        // A killed one is replaced by a new one, which the program also leaves behind.
        helpers.push(...(hub.ref()?.descendants() ?? []));
        await requestWindowClose(display.name, window);
        assert.deepEqual(
          await hub.waitForExit(EXIT_WAIT_MS),
          { code: 0, signal: null },
          `web process ${what}: ${hub.describe()}`,
        );
      } finally {
        webProcess?.signalNow('SIGCONT');
        await endAll(hub, helpers);
      }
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
