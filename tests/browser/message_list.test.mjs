// The message list of the chat page, in Chromium, with rooms far longer than
// a screen: the real page and style sheet from the staged folder, its real
// room view (js/ui/room-screens.js) drawing generated timelines of 20,000
// messages of varied length in place of the app's start-up script.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { serveFolder } from '../../testkit/browser/static-server.mjs';
import { launchChromium } from '../../testkit/browser/browser.mjs';
import { watchPage } from '../../testkit/browser/page-watch.mjs';
import { allBubbleTexts } from '../../testkit/browser/message-list.mjs';

const WWW = process.env.VONDREL_WWW;
const ROOM_SIZE = 20000;
const BUBBLE_LIMIT = 200;

// Stands in for js/main.js: shows the chat and exposes the room view, a
// timeline to draw, and what the view asked for.
const TEST_MAIN = `
import { createRoomView } from './ui/room-screens.js';

for (const overlay of document.querySelectorAll('.full-overlay')) overlay.style.display = 'none';
document.getElementById('chat-app').style.display = 'flex';

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
// Message #id: text of 0 to ~600 characters, three senders.
window.makeMessages = (from, count) =>
  Array.from({ length: count }, (_, k) => {
    const id = from + k;
    const words = (id * 7919) % 97 < 80 ? (id * 31) % 12 : 40 + ((id * 13) % 60);
    return {
      id,
      nonce: 'n' + id,
      handle: ['ann', 'bob', 'cy'][id % 3],
      text: '#' + id + ' ' + Array.from({ length: words }, (_, w) => WORDS[(id + w) % 8]).join(' '),
      timestamp: 1767225600000 + id * 60000,
    };
  });

window.asked = { bubbles: [], older: 0 };
window.view = createRoomView({
  renderChatList() {},
  onBubble: (message) => window.asked.bubbles.push(message.id),
  onNeedOlder: () => window.asked.older++,
});
window.timeline = { messages: [], hasOlder: false, loadingOlder: false };
window.draw = (change = {}) => {
  Object.assign(window.timeline, change);
  window.view.drawMessages(window.timeline, 'ann');
};
const container = document.getElementById('chat-messages-container');
// Sets the scroll position as a user's scrolling would, and resolves once
// the page has handled the scroll event and the frame after it, to the
// list's state just after the scroll (before the page saw it).
window.scrollList = async (top) => {
  const before = container.scrollTop;
  container.scrollTop = top;
  const scrolled = window.listState();
  if (container.scrollTop !== before)
    await new Promise((resolve) => container.addEventListener('scroll', resolve, { once: true }));
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return scrolled;
};
// The list as drawn: the ids of its bubbles, the first bubble in view and
// its offset from the top of the view (and that of bubble \`tracked\`), how
// far the view is from the end.
window.listState = (tracked) => {
  const view = container.getBoundingClientRect();
  const bubbles = [...document.querySelectorAll('#messages-wrapper .message-bubble')];
  const idOf = (bubble) => Number(bubble.children[1].textContent.split(' ')[0].slice(1));
  const inView = bubbles.find((bubble) => bubble.getBoundingClientRect().bottom > view.top);
  const loading = document.getElementById('messages-loading');
  const trackedBubble = bubbles.find((bubble) => idOf(bubble) === tracked);
  return {
    ids: bubbles.map(idOf),
    elements: document.getElementsByTagName('*').length,
    top: inView ? { id: idOf(inView), offset: inView.getBoundingClientRect().top - view.top } : null,
    tracked: trackedBubble ? trackedBubble.getBoundingClientRect().top - view.top : null,
    scrollTop: container.scrollTop,
    fromEnd: container.scrollHeight - container.clientHeight - container.scrollTop,
    loading: {
      text: loading.textContent,
      role: loading.getAttribute('role'),
      height: loading.getBoundingClientRect().height,
    },
    asked: structuredClone(window.asked),
  };
};
// Redraws with a changed list: \`append\` or \`prepend\` messages, a reaction
// to message #\`react\` (a new object), message #\`remove\` deleted; \`junk\`: drawn as a plain list with entries that are not
// messages; the rest goes into the timeline.
window.changeList = ({ append = 0, prepend = 0, react, remove, junk = false, ...flags }) => {
  let messages = [...window.timeline.messages];
  const at = (id) => messages.findIndex((message) => message.id === id);
  if (react !== undefined)
    messages[at(react)] = { ...messages[at(react)], reactions: { '👍': ['bob', 'cy'], '🎉': ['ann'] } };
  if (remove !== undefined) messages.splice(at(remove), 1);
  if (prepend) messages = [...window.makeMessages(messages[0].id - prepend, prepend), ...messages];
  if (append) messages.push(...window.makeMessages(messages.at(-1).id + 1, append));
  if (!junk) return window.draw({ messages, ...flags });
  window.timeline.messages = messages;
  window.view.drawMessages([null, ...messages.slice(0, -1), 'text', messages.at(-1)], 'ann');
};
// Scrolls to the top of the window until that is the top of the loaded
// list, as a user dragging the scroll bar up would; resolves to the number
// of steps, the most bubbles seen, and the steps at which the bubble at the
// top of the view moved when the window slid.
window.scrollToTop = async (limit) => {
  const moved = [];
  let most = 0;
  for (let steps = 0; steps < limit; steps++) {
    const scrolled = await window.scrollList(0);
    const now = window.listState(scrolled.top.id);
    most = Math.max(most, now.ids.length);
    if (!(Math.abs(now.tracked - scrolled.top.offset) < 1))
      moved.push({ steps, id: scrolled.top.id, from: scrolled.top.offset, to: now.tracked });
    if (now.scrollTop === 0) return { steps, most, moved };
  }
  return { steps: limit, most, moved };
};
window.readyForTest = true;
`;

let server;
let browser;
before(async () => {
  server = await serveFolder(WWW, { overrides: { '/js/main.js': TEST_MAIN } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// A page with the list shown and a room of `from`..`from + count - 1`
// drawn for the first time (`hasOlder` as given).
async function openRoom({ from = 0, count = ROOM_SIZE, hasOlder = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  const watch = watchPage(page, 'list');
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => window.readyForTest === true);
  await page.evaluate(
    ([from, count, hasOlder]) =>
      window.draw({ messages: window.makeMessages(from, count), hasOlder, loadingOlder: false }),
    [from, count, hasOlder],
  );
  return { page, watch };
}

const state = (page, tracked) => page.evaluate((tracked) => window.listState(tracked), tracked);
const scrollList = (page, top) => page.evaluate((top) => window.scrollList(top), top);
const range = (from, to) => Array.from({ length: to - from }, (_, k) => from + k);

// Scrolls to the top of the loaded list (see window.scrollToTop): the
// bubbles stay bounded and the one at the top of the view does not move
// when the window slides. Resolves to the number of steps and the state at
// the top.
async function scrollToTop(page) {
  const limit = ROOM_SIZE / 10;
  const { steps, most, moved } = await page.evaluate((limit) => window.scrollToTop(limit), limit);
  assert.ok(steps < limit, 'the top of the list is reached');
  assert.ok(most <= BUBBLE_LIMIT, `${most} bubbles`);
  assert.deepEqual(moved, [], 'the view moved as the window slid');
  return { steps, state: await state(page) };
}

describe('first draw and reading back', () => {
  it('shows the newest at the bottom with a bounded number of bubbles, and the very first message at the top', async () => {
    const { page, watch } = await openRoom();
    const first = await state(page);
    assert.ok(first.ids.length > 0 && first.ids.length <= BUBBLE_LIMIT, `${first.ids.length}`);
    assert.deepEqual(first.ids, range(ROOM_SIZE - first.ids.length, ROOM_SIZE));
    assert.ok(first.fromEnd <= 1, `the view ends ${first.fromEnd}px above the end`);

    const { steps, state: top } = await scrollToTop(page);
    assert.ok(steps > 10, `the window slid ${steps} times`);
    assert.equal(top.ids[0], 0);
    assert.equal(top.top.id, 0);
    assert.ok(top.ids.length <= BUBBLE_LIMIT);
    assert.deepEqual(top.ids, range(0, top.ids.length), 'consecutive messages');
    assert.ok(
      top.elements <= first.elements + 20 * BUBBLE_LIMIT,
      `${top.elements} elements after scrolling through the room, ${first.elements} at first`,
    );
    assert.equal(top.asked.older, 0, 'nothing older asked for');
    assert.equal(top.loading.text, '');

    // A click on a bubble of the slid window reports its message.
    await page.click('#messages-wrapper .message-bubble >> nth=3');
    assert.deepEqual((await state(page)).asked.bubbles, [3]);
    assert.deepEqual(watch.unexpected(), []);
    await page.close();
  });

  it('scrolling down from the oldest reads every message once, in order, and ends at the newest', async () => {
    const { page, watch } = await openRoom({ count: 1500 });
    const texts = await allBubbleTexts(page);
    assert.deepEqual(
      texts.map((text) => Number(text.split(' ')[0].slice(1))),
      range(0, 1500),
    );
    const end = await state(page);
    assert.ok(end.ids.length <= BUBBLE_LIMIT && end.ids.at(-1) === 1499 && end.fromEnd <= 1);
    assert.deepEqual(watch.unexpected(), []);
    await page.close();
  });
});

// Draws that change the list while the view is at the end (`position`
// unset) or elsewhere: the view stays at the end, or the bubble at the top
// of the view stays where it was.
const REDRAWS = [
  { what: 'appending at the bottom', change: { append: 3 }, expect: 'end' },
  {
    what: 'appending while reading the messages just above',
    position: 'a screen up',
    change: { append: 3 },
    expect: 'kept',
  },
  {
    what: 'appending while reading the oldest',
    position: 'top',
    change: { append: 3 },
    expect: 'kept',
  },
  {
    what: 'a reaction to a bubble above the view',
    position: 'a screen up',
    change: { react: ROOM_SIZE - 30 },
    expect: 'kept',
  },
  {
    what: 'a deletion above the view',
    position: 'a screen up',
    change: { remove: ROOM_SIZE - 40 },
    expect: 'kept',
  },
  {
    what: 'an older page prepended while reading the oldest loaded',
    room: { from: ROOM_SIZE, hasOlder: true },
    position: 'top',
    change: { prepend: 1000, hasOlder: true },
    expect: 'kept',
  },
  {
    what: 'a plain list with entries that are not messages, at the bottom',
    change: { append: 1, junk: true },
    expect: 'end',
  },
];

describe('redraws keep the view', () => {
  for (const { what, room, position, change, expect } of REDRAWS) {
    it(what, async () => {
      const { page, watch } = await openRoom(room);
      if (position === 'top') {
        await page.evaluate(() => window.view.scrollToMessage(window.timeline.messages[5].nonce));
        await scrollToTop(page);
      }
      if (position === 'a screen up')
        await page.evaluate(() => window.scrollList(window.listState().scrollTop - 900));
      const before = await state(page);
      await page.evaluate((change) => window.changeList(change), change);
      const now = await state(page, before.top.id);
      const last = await page.evaluate(() => window.timeline.messages.at(-1).id);
      assert.ok(now.ids.length <= BUBBLE_LIMIT, `${now.ids.length} bubbles`);
      if (expect === 'end') {
        assert.equal(now.ids.at(-1), last);
        assert.ok(now.fromEnd <= 1, `the view ends ${now.fromEnd}px above the end`);
      } else {
        assert.ok(before.fromEnd > 100, 'the view was not at the end');
        assert.ok(
          Math.abs(now.tracked - before.top.offset) < 1,
          `#${before.top.id} moved from ${before.top.offset} to ${now.tracked}`,
        );
      }
      assert.deepEqual(watch.unexpected(), []);
      await page.close();
    });
  }
});

describe('older pages', () => {
  it('near the top asks once for older messages, shows the loading mark while they come, and the first message when there are none', async () => {
    const { page, watch } = await openRoom({ from: 1000, count: 300, hasOlder: true });
    const asked = async () => (await state(page)).asked.older;
    await scrollToTop(page);
    assert.equal(await asked(), 1);
    await scrollList(page, 40);
    await scrollList(page, 0);
    assert.equal(await asked(), 1, 'asked once until the next draw');

    await page.evaluate(() => window.draw({ loadingOlder: true }));
    await scrollList(page, 40);
    await scrollList(page, 0);
    let now = await state(page);
    assert.equal(now.asked.older, 1, 'not asked while a page is on its way');
    assert.deepEqual(
      [now.loading.text, now.loading.role, now.loading.height > 10, now.scrollTop],
      ['Loading older messages…', 'status', true, 0],
    );
    const colours = await page.evaluate(() => {
      const mark = document.getElementById('messages-loading');
      const colour = () => {
        const style = getComputedStyle(mark);
        return [style.color, style.backgroundColor];
      };
      const light = colour();
      document.body.classList.add('dark-mode');
      const dark = colour();
      document.body.classList.remove('dark-mode');
      return { light, dark };
    });
    assert.notDeepEqual(colours.light, colours.dark, 'the mark follows the theme');

    // The read failed: the next draw may ask again.
    await page.evaluate(() => window.draw({ loadingOlder: false }));
    await scrollList(page, 40);
    await scrollList(page, 0);
    assert.equal(await asked(), 2);

    // The oldest page came: the mark goes, the first message is reached
    // and nothing more is asked.
    await page.evaluate(() => window.changeList({ prepend: 1000, hasOlder: false }));
    now = await state(page);
    assert.deepEqual([now.loading.text, now.loading.height], ['', 0]);
    const { state: top } = await scrollToTop(page);
    assert.deepEqual([top.ids[0], top.top.id, top.asked.older], [0, 0, 2]);
    assert.deepEqual(watch.unexpected(), []);
    await page.close();
  });
});

describe('jumping, focus and rooms', () => {
  it('scrollToMessage shows a far message in the middle of the view and focuses it; the focus stays through redraws and slides', async () => {
    const { page, watch } = await openRoom();
    assert.equal(await page.evaluate(() => window.view.scrollToMessage('no such message')), false);
    assert.equal(await page.evaluate(() => window.view.scrollToMessage('n123')), true);
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const view = document.getElementById('chat-messages-container').getBoundingClientRect();
        const box = active.getBoundingClientRect();
        return {
          text: active.children[1]?.textContent.split(' ')[0],
          role: active.getAttribute('role'),
          same: active.dataset.mark === 'focused',
          centred: Math.abs(box.top + box.height / 2 - (view.top + view.height / 2)) < 1,
        };
      });
    assert.deepEqual(await focused(), {
      text: '#123',
      role: 'listitem',
      same: false,
      centred: true,
    });
    assert.ok((await state(page)).ids.length <= BUBBLE_LIMIT);
    await page.evaluate(() => (document.activeElement.dataset.mark = 'focused'));

    // Another bubble gets a reaction, a message arrives: the focused bubble
    // stays the same element.
    await page.evaluate(() => window.changeList({ react: 125, append: 1 }));
    assert.deepEqual(await focused(), {
      text: '#123',
      role: 'listitem',
      same: true,
      centred: true,
    });
    assert.equal(
      await page.$$eval(
        '#messages-wrapper .message-bubble',
        (bubbles) =>
          bubbles
            .find((bubble) => bubble.children[1].textContent.startsWith('#125 '))
            .querySelectorAll('.reaction-pill').length,
      ),
      2,
    );

    // The window slides down and back up around it.
    const around = await state(page);
    await scrollList(page, around.scrollTop + around.fromEnd);
    const below = await state(page);
    await scrollList(page, 0);
    const above = await state(page);
    assert.ok(below.ids[0] > around.ids[0] && above.ids[0] < below.ids[0], 'the window slid');
    assert.equal((await focused()).same, true);

    // Its own reaction redraws it: the new bubble takes the focus.
    await page.evaluate(() => window.changeList({ react: 123 }));
    assert.deepEqual((await focused()).text, '#123');
    assert.equal((await focused()).same, false);
    assert.deepEqual(watch.unexpected(), []);
    await page.close();
  });

  it('a room shown after resetMessages starts at its newest message', async () => {
    const { page, watch } = await openRoom();
    await page.evaluate(() => window.view.scrollToMessage('n5000'));
    await page.evaluate(() => {
      window.view.resetMessages();
      window.draw({ messages: window.makeMessages(50000, 500) });
    });
    const now = await state(page);
    assert.deepEqual([now.ids[0] >= 50000, now.ids.at(-1)], [true, 50499]);
    assert.ok(now.fromEnd <= 1, `the view ends ${now.fromEnd}px above the end`);
    assert.deepEqual(watch.unexpected(), []);
    await page.close();
  });
});
