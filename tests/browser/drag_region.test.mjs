// The drag-region script's rules, in Chromium, for both of its variants: the
// one every system but macOS gets (drag on press, toggle on double press) and
// the macOS one (toggle on the release of a double press that did not move).
// The host is stood in for by a bridge that records what the script asks;
// the whole-program tests drive the real host with real pointer input.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium } from '../../testkit/browser/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = fs.readFileSync(path.join(here, '../../host/page-scripts/drag_region.js'), 'utf8');

const PAGE = `<!doctype html>
<div id="bar" data-drag-region style="height: 40px">
  <span id="title" style="pointer-events: none">title</span>
  <span id="child">child without the attribute</span>
  <button id="button">button</button>
</div>
<div id="off" data-drag-region="false">off</div>
<div id="capital" data-drag-region="FALSE">capital</div>
<div id="any" data-drag-region="yes">any</div>`;

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** A page with the script for `system` and a bridge that records its calls. */
async function pageFor(system) {
  const page = await browser.newPage();
  await page.setContent(PAGE);
  await page.evaluate(() => {
    window.asked = [];
    window.__VONDREL_BRIDGE__ = {
      windowLabel: 'main',
      invoke: async (operation, args) => {
        window.asked.push([operation, args.label]);
      },
    };
  });
  await page.addScriptTag({ content: SCRIPT.replace('@SYSTEM_NAME@', system) });
  return page;
}

/**
 * Dispatches a mousedown (and, with `up`, a mouseup at `upAt`) on `selector`
 * with click count `detail` and `button`; returns what the script asked of
 * the host and whether the press kept its default action.
 */
function press(page, selector, { detail = 1, button = 0, up = false, upAt } = {}) {
  return page.evaluate(
    ([selector, detail, button, up, upAt]) => {
      window.asked = [];
      const target = document.querySelector(selector);
      const down = new MouseEvent('mousedown', {
        bubbles: true,
        cancelable: true,
        detail,
        button,
        clientX: 10,
        clientY: 10,
      });
      const kept = target.dispatchEvent(down);
      if (up) {
        const [x, y] = upAt ?? [10, 10];
        target.dispatchEvent(
          new MouseEvent('mouseup', {
            bubbles: true,
            cancelable: true,
            detail,
            button,
            clientX: x,
            clientY: y,
          }),
        );
      }
      return { asked: window.asked, kept };
    },
    [selector, detail, button, up, upAt],
  );
}

describe('on systems other than macOS', () => {
  it('drags on a single press and toggles on a double press, only on the element bearing the attribute', async () => {
    const page = await pageFor('linux');
    const cases = [
      ['#bar', {}, [['window:start_dragging', 'main']]],
      ['#bar', { detail: 2 }, [['window:toggle_maximize', 'main']]],
      ['#any', {}, [['window:start_dragging', 'main']]],
      ['#capital', {}, [['window:start_dragging', 'main']]],
      ['#bar', { detail: 3 }, []],
      ['#bar', { button: 1 }, []],
      ['#bar', { button: 2, detail: 2 }, []],
      ['#off', {}, []],
      ['#child', {}, []],
      ['#button', {}, []],
    ];
    for (const [selector, options, expected] of cases) {
      const { asked, kept } = await press(page, selector, options);
      const what = `${selector} ${JSON.stringify(options)}`;
      assert.deepEqual(asked, expected, what);
      assert.equal(
        kept,
        expected.length === 0,
        `${what}: the default action is kept exactly when nothing is asked`,
      );
    }
    await page.close();
  });
});

describe('on macOS', () => {
  it('a double press toggles on release, only when the pointer did not move', async () => {
    const page = await pageFor('macos');
    assert.deepEqual((await press(page, '#bar')).asked, [['window:start_dragging', 'main']]);
    const still = await press(page, '#bar', { detail: 2, up: true });
    assert.deepEqual(still.asked, [['window:toggle_maximize', 'main']]);
    assert.equal(still.kept, true, 'the second press itself is left alone');
    assert.deepEqual(
      (await press(page, '#bar', { detail: 2, up: true, upAt: [12, 10] })).asked,
      [],
    );
    assert.deepEqual((await press(page, '#off', { detail: 2, up: true })).asked, []);
    await page.close();
  });
});
