// Reading the chat page's message list, which holds bubbles only for a
// window of the room's messages around what is in view.

// The texts of all the list's loaded messages, oldest first, read as a user
// reads them: scrolled up to the oldest (the window slides on the way), then
// down a screen at a time to the newest, where the view is left. Meant for a
// list that does not change meanwhile: a bubble redrawn during the walk is
// read again where it is met.
export function allBubbleTexts(page) {
  return page.evaluate(async () => {
    const view = document.getElementById('chat-messages-container');
    const list = document.getElementById('messages-wrapper');
    // The page handles a scroll event before the next frame's callbacks.
    const scrollTo = async (top) => {
      view.scrollTop = top;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    };
    for (;;) {
      const first = list.firstElementChild;
      await scrollTo(0);
      if (view.scrollTop === 0 && list.firstElementChild === first) break;
    }
    const seen = new Set();
    const texts = [];
    for (;;) {
      for (const bubble of list.querySelectorAll(':scope > .message-bubble')) {
        if (seen.has(bubble)) continue;
        seen.add(bubble);
        texts.push(bubble.children[1].textContent);
      }
      const before = view.scrollTop;
      await scrollTo(before + view.clientHeight);
      if (view.scrollTop === before) return texts;
    }
  });
}

// Scrolls the list up until the room's first message is shown: older pages
// are read on the way, as when a user scrolls back. Bounded by `timeoutMs`.
export async function scrollToFirstMessage(page, { timeoutMs = 60000 } = {}) {
  await page.evaluate(async (timeoutMs) => {
    const view = document.getElementById('chat-messages-container');
    const list = document.getElementById('messages-wrapper');
    const until = Date.now() + timeoutMs;
    for (;;) {
      view.scrollTop = 0;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
      if (list.dataset.complete === 'true' && view.scrollTop === 0) {
        const first = list.firstElementChild;
        view.scrollTop = 0;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
        if (list.firstElementChild === first && view.scrollTop === 0) return;
      }
      if (Date.now() > until) throw new Error('the first message was not reached in time');
    }
  }, timeoutMs);
}
