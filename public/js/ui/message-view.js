// The open room's header and message list.
//
// The list is windowed: of the room's loaded messages only a run around what
// is on screen has bubbles in the document (WINDOW_LIMIT at most, as long as
// that many fill three screens), so the document and the page's memory stay
// the same size whatever the room's history. The window slides by
// WINDOW_STEP messages as the user scrolls near either of its ends. Whenever
// bubbles join or leave the document, the bubble at the top of the view is
// measured before and after and the scroll position is moved by the
// difference, so what the user reads does not move; no height is ever
// guessed.
import { byId } from './dom.js';
import { escapeHtml, formatMessageText } from '../text-format.js';
import { isPlainObject, messageKey } from '../room-record.js';
import { markMatches } from './text-matches.js';

const WINDOW_LIMIT = 200;
const WINDOW_STEP = 50;
// Bubbles drawn on the first draw of a room, below the rest come as the user
// scrolls up (or at once, when these do not fill the view).
const FIRST_WINDOW = 100;
// A view within this many pixels of the end of the list is at the end.
const END_SLACK = 4;
// Rounds of sliding after a draw or a scroll; each adds WINDOW_STEP bubbles,
// so a few fill any view.
const FILL_ROUNDS = 8;

const LOADING_TEXT = 'Loading older messages…';
// Other members' messages kept in the announcer at once: the newest few.
const ANNOUNCED_KEPT = 3;

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

// Text to show for a member that should be text; other values shown as
// their text form, missing ones as nothing.
function asText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined || value === null || typeof value === 'object') return '';
  return String(value);
}

function formatTime(timestamp) {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? '' : timeFormat.format(date);
}

function reactionMarkup(reactions) {
  if (!isPlainObject(reactions)) return '';
  let pills = '';
  for (const [emoji, names] of Object.entries(reactions)) {
    if (!Array.isArray(names) || names.length === 0) continue;
    pills += `<span class="reaction-pill">${escapeHtml(emoji)} ${names.length}</span>`;
  }
  return pills ? `<div class="reaction-container">${pills}</div>` : '';
}

function bubbleMarkup(message, userHandle) {
  const side = message.handle === userHandle ? 'sent' : 'received';
  return (
    `<div class="message-bubble ${side}" role="listitem" tabindex="-1">` +
    `<div class="message-meta">${escapeHtml(asText(message.handle))}</div>` +
    `<div class="message-text">${formatMessageText(asText(message.text))}</div>` +
    '<div class="message-footer">' +
    `<div class="message-time">${formatTime(message.timestamp)}</div>` +
    reactionMarkup(message.reactions) +
    '</div></div>'
  );
}

// What `drawMessages` is given: a timeline, or a plain list of messages
// (all of them loaded).
function asTimeline(timeline) {
  if (Array.isArray(timeline)) return { messages: timeline, hasOlder: false, loadingOlder: false };
  if (!isPlainObject(timeline)) return { messages: [], hasOlder: false, loadingOlder: false };
  return {
    messages: Array.isArray(timeline.messages) ? timeline.messages : [],
    hasOlder: timeline.hasOlder === true,
    loadingOlder: timeline.loadingOlder === true,
  };
}

// The message list on screen. `onBubble(message)` runs on a click on a
// bubble anywhere but on a link (links are left to open outside the page),
// and on Enter or Space on a focused bubble. Up and Down move the focus
// from bubble to bubble; of the bubbles only one is in the Tab order (the
// last focused, else the newest). Other members' messages that arrive at
// the end of the list are read out through the page's announcer.
// `onNeedOlder()` runs when the user has scrolled near the oldest loaded
// message and older ones exist: at most once until the next draw, never
// while a page of them is on its way.
export class MessageList {
  constructor({ onBubble, onNeedOlder }) {
    this.container = byId('chat-messages-container');
    this.wrapper = byId('messages-wrapper');
    this.loadingMark = byId('messages-loading');
    this.announcer = byId('message-announcer');
    this.onNeedOlder = onNeedOlder;

    // What the last draw was given. `length` is the list's length then (the
    // caller may change the list itself afterwards).
    this.source = [];
    this.length = 0;
    this.hasOlder = false;
    this.loadingOlder = false;
    this.userHandle = null;
    // The window: the list's entries start..end-1. `items` are its bubbles
    // in order, as { id, key, index, message, handle, reactions, markup,
    // element }; `id` is the message's key, told apart by a count when the
    // window holds that key more than once.
    this.start = 0;
    this.end = 0;
    this.items = [];
    // The next draw is a room's first. `pinned`: the view is at the newest
    // message and follows new ones. `askedOlder`: onNeedOlder ran since the
    // last draw.
    this.fresh = true;
    this.pinned = true;
    this.askedOlder = false;
    this.messageOf = new WeakMap();
    // The bubble in the Tab order: its item's id, and its element.
    this.tabStopId = null;
    this.tabStop = null;
    // The key of the newest message of the last draw: what comes after it
    // in the next one has arrived since.
    this.newestKey = null;
    // What the bubbles' texts have marked: the search's text, and the key of
    // the message holding its current match. `marked` tells, per bubble
    // element, what it shows marked now.
    this.highlight = { query: '', currentKey: null };
    this.marked = new WeakMap();

    this.wrapper.addEventListener('click', (event) => {
      const bubble = event.target.closest('.message-bubble');
      if (!bubble || event.target.closest('a')) return;
      const message = this.messageOf.get(bubble);
      if (message) onBubble(message);
    });
    this.wrapper.addEventListener('keydown', (event) => this.onKey(event, onBubble));
    this.wrapper.addEventListener('focusin', (event) => {
      const item = this.items.find((entry) => entry.element === event.target);
      if (!item) return;
      this.tabStopId = item.id;
      this.placeTabStop();
    });
    this.container.addEventListener('scroll', () => this.fillView(), { passive: true });
    // The view or the bubbles change size (the chat shown, the window
    // resized, lines wrapped anew): a view at the end stays there. Only the
    // scroll position changes here; the scroll event that follows slides
    // the window if it must.
    const resized = new ResizeObserver(() => {
      if (this.pinned) this.scrollToEnd();
      else requestAnimationFrame(() => this.fillView());
    });
    resized.observe(this.container);
    resized.observe(this.wrapper);
  }

  // The next draw shows another room: its newest messages at the bottom.
  // The bubbles of the room shown so far go at once.
  reset() {
    this.fresh = true;
    this.pinned = true;
    this.askedOlder = false;
    this.source = [];
    this.length = 0;
    this.start = this.end = 0;
    this.items = [];
    this.tabStopId = null;
    this.tabStop = null;
    this.newestKey = null;
    this.wrapper.replaceChildren();
    if (this.announcer) this.announcer.replaceChildren();
    this.showLoading(false);
  }

  // Keys on a focused bubble (not on a link inside it).
  onKey(event, onBubble) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const item = this.items.find((entry) => entry.element === event.target);
    if (!item) return;
    if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      event.preventDefault();
      this.focusStep(item, event.key === 'ArrowUp' ? -1 : 1);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onBubble(item.message);
    }
  }

  // Focuses the bubble of the message `direction` (-1 older, 1 newer)
  // from `item`'s, sliding the window when that one is not drawn.
  focusStep(item, direction) {
    let index = item.index + direction;
    while (index >= 0 && index < this.length && !isPlainObject(this.source[index]))
      index += direction;
    if (index < 0 || index >= this.length) return;
    let target = this.items.find((entry) => entry.index === index);
    if (!target) {
      this.slide(direction);
      target = this.items.find((entry) => entry.index === index);
    }
    if (!target) {
      const end = Math.min(this.length, index + 1 + WINDOW_LIMIT / 2);
      this.showWindow(Math.max(0, end - WINDOW_LIMIT), end, null);
      target = this.items.find((entry) => entry.index === index);
    }
    if (target) this.focusItem(target);
  }

  // Focuses the bubble of the loaded message whose messageKey is `key`,
  // scrolled into view; false when it is not drawn.
  focusMessage(key) {
    const item = this.items.find((entry) => entry.key === key);
    if (!item) return false;
    this.focusItem(item);
    return true;
  }

  // Focuses `item`'s bubble and scrolls the list just enough to show it.
  focusItem(item) {
    item.element.focus({ preventScroll: true });
    const view = this.container.getBoundingClientRect();
    const box = item.element.getBoundingClientRect();
    if (box.top < view.top) this.container.scrollTop -= view.top - box.top;
    else if (box.bottom > view.bottom) this.container.scrollTop += box.bottom - view.bottom;
    this.fillView();
  }

  // Puts the Tab order's bubble where `tabStopId` says (the newest drawn
  // one when that is not drawn).
  placeTabStop() {
    const item =
      (this.tabStopId !== null && this.items.find((entry) => entry.id === this.tabStopId)) ||
      this.items[this.items.length - 1];
    const element = item?.element ?? null;
    if (element === this.tabStop) return;
    if (this.tabStop) this.tabStop.tabIndex = -1;
    if (element) element.tabIndex = 0;
    this.tabStop = element;
  }

  // Reads out the other members' messages that came after the newest one
  // of the last draw: "sender: text", nothing else. A room's first draw
  // (`silent`) only notes its newest message.
  announceArrivals(messages, { silent }) {
    const previous = silent ? undefined : this.newestKey;
    let newest = null;
    for (let i = messages.length - 1; i >= 0 && newest === null; i--)
      if (isPlainObject(messages[i])) newest = messageKey(messages[i]);
    this.newestKey = newest;
    if (silent || !this.announcer || newest === null || newest === previous) return;
    let from = 0;
    if (previous !== null) {
      from = -1;
      for (let i = messages.length - 1; i >= 0 && from < 0; i--)
        if (isPlainObject(messages[i]) && messageKey(messages[i]) === previous) from = i + 1;
      // The newest message shown so far is gone (deleted): nothing is known
      // to have arrived.
      if (from < 0) return;
    }
    for (const message of messages.slice(from)) {
      if (!isPlainObject(message) || message.handle === this.userHandle) continue;
      const line = document.createElement('p');
      line.textContent = `${asText(message.handle)}: ${asText(message.text)}`;
      this.announcer.append(line);
    }
    while (this.announcer.childElementCount > ANNOUNCED_KEPT)
      this.announcer.firstElementChild.remove();
  }

  // Draws `timeline` ({messages, hasOlder, loadingOlder}, or a list of
  // messages; see asTimeline) for `userHandle`. Entries that are not
  // messages are skipped. A room's first draw shows its newest messages at
  // the bottom; later ones stay at the bottom when the view was there, and
  // otherwise keep the bubbles in view where they are, whatever was added
  // or removed above or below them. Only bubbles whose markup changed are
  // replaced: a send adds one bubble, and a focused bubble keeps its focus.
  draw(timeline, userHandle) {
    const { messages, hasOlder, loadingOlder } = asTimeline(timeline);
    const length = messages.length;
    let start;
    let end;
    let anchor = null;
    const toEnd = this.fresh || this.atEnd();
    const first = this.fresh;
    if (this.fresh) {
      end = length;
      start = Math.max(0, end - FIRST_WINDOW);
    } else if (toEnd) {
      end = length;
      start = Math.max(
        0,
        end - Math.min(WINDOW_LIMIT, Math.max(FIRST_WINDOW, this.end - this.start)),
      );
    } else {
      const found = this.locate(messages, this.measure());
      if (found) {
        anchor = found.anchor;
        start = Math.max(0, found.index - (found.anchor.index - this.start));
        end = Math.min(length, found.index + (this.end - found.anchor.index));
      } else {
        // Nothing drawn is left: the same stretch of the list.
        start = Math.min(this.start, length);
        end = Math.min(length, start + Math.max(FIRST_WINDOW, this.end - this.start));
      }
    }
    this.source = messages;
    this.length = length;
    this.hasOlder = hasOlder;
    this.loadingOlder = loadingOlder;
    // Whether the room's first message is among the loaded ones.
    this.wrapper.dataset.complete = String(!hasOlder);
    this.userHandle = userHandle;
    this.askedOlder = false;
    this.fresh = false;
    this.announceArrivals(messages, { silent: first });
    this.showWindow(start, end, anchor);
    if (toEnd) this.scrollToEnd();
    this.fillView();
  }

  // Shows the loaded message whose messageKey is `key` in the middle of the
  // view and, unless `focus` is false, focuses its bubble; false when no
  // loaded message has that key.
  scrollToMessage(key, { focus = true } = {}) {
    let item = this.items.find((entry) => entry.key === key);
    if (!item) {
      let index = -1;
      for (let i = 0; i < this.length && index < 0; i++) {
        const message = this.source[i];
        if (isPlainObject(message) && messageKey(message) === key) index = i;
      }
      if (index < 0) return false;
      const end = Math.min(this.length, index + 1 + WINDOW_LIMIT / 2);
      this.showWindow(Math.max(0, end - WINDOW_LIMIT), end, null);
      item = this.items.find((entry) => entry.index === index);
    }
    const view = this.container.getBoundingClientRect();
    const box = item.element.getBoundingClientRect();
    this.container.scrollTop +=
      box.top + box.height / 2 - (view.top + this.container.clientHeight / 2);
    if (focus) item.element.focus({ preventScroll: true });
    this.fillView();
    return true;
  }

  // Marks every occurrence of `query` in the texts of the bubbles (none for
  // an empty one), the occurrences in the message with key `currentKey` as
  // the current match. Bubbles drawn later are marked as they come.
  setHighlight(query, currentKey) {
    this.highlight = { query, currentKey };
    this.markBubbles();
  }

  markBubbles() {
    const { query, currentKey } = this.highlight;
    for (const item of this.items) {
      const wanted = query ? `${item.key === currentKey ? 1 : 0}${query}` : '';
      if ((this.marked.get(item.element) ?? '') === wanted) continue;
      const text = item.element.querySelector('.message-text');
      if (text) markMatches(text, query, item.key === currentKey);
      this.marked.set(item.element, wanted);
    }
  }

  // Whether the view shows the end of the list (a hidden list keeps what it
  // was last).
  atEnd() {
    const view = this.container;
    if (view.clientHeight === 0) return this.pinned;
    return (
      this.end >= this.length && view.scrollHeight - view.clientHeight - view.scrollTop <= END_SLACK
    );
  }

  scrollToEnd() {
    this.container.scrollTop = this.container.scrollHeight;
    this.pinned = true;
  }

  // Slides the window while the view is within a screen of one of its ends
  // and the list goes on beyond it; then, at the oldest loaded message,
  // asks for older ones.
  fillView() {
    const view = this.container;
    if (view.clientHeight === 0) return;
    const margin = view.clientHeight;
    for (let round = 0; round < FILL_ROUNDS; round++) {
      const above = view.scrollTop;
      const below = view.scrollHeight - view.clientHeight - view.scrollTop;
      if (above < margin && this.start > 0) this.slide(-1);
      else if (below < margin && this.end < this.length) this.slide(1);
      else break;
    }
    this.pinned = this.atEnd();
    if (
      view.scrollTop < margin &&
      this.start === 0 &&
      this.hasOlder &&
      !this.loadingOlder &&
      !this.askedOlder
    ) {
      this.askedOlder = true;
      this.onNeedOlder?.();
    }
  }

  // Moves the window WINDOW_STEP messages up (-1) or down (1), dropping
  // bubbles at the other end down to WINDOW_LIMIT, but none within a screen
  // of the view.
  slide(direction) {
    const measured = this.measure();
    let { start, end } = this;
    if (direction < 0) {
      start = Math.max(0, start - WINDOW_STEP);
      if (end - start > WINDOW_LIMIT) end = Math.max(start + WINDOW_LIMIT, measured.lastNeeded + 1);
    } else {
      end = Math.min(this.length, end + WINDOW_STEP);
      if (end - start > WINDOW_LIMIT) start = Math.min(end - WINDOW_LIMIT, measured.firstNeeded);
    }
    this.showWindow(start, end, measured.anchor);
  }

  // Where the drawn bubbles are: `anchor`, the first bubble in view, with
  // its offset from the top of the view; `offsets` of them all; the list
  // indexes of the first and last bubble within a screen of the view.
  measure() {
    const view = this.container.getBoundingClientRect();
    const margin = this.container.clientHeight;
    const offsets = [];
    let anchor = null;
    let firstNeeded = this.end;
    let lastNeeded = this.start - 1;
    for (const item of this.items) {
      const box = item.element.getBoundingClientRect();
      const offset = box.top - view.top;
      offsets.push(offset);
      if (!anchor && box.bottom > view.top) anchor = { id: item.id, index: item.index, offset };
      if (box.bottom > view.top - margin && box.top < view.bottom + margin) {
        firstNeeded = Math.min(firstNeeded, item.index);
        lastNeeded = item.index;
      }
    }
    if (!anchor && this.items.length > 0) {
      const last = this.items[this.items.length - 1];
      anchor = { id: last.id, index: last.index, offset: offsets[offsets.length - 1] };
    }
    return { anchor, offsets, firstNeeded, lastNeeded };
  }

  // Finds the drawn bubbles in `messages`, a new state of the list: the
  // anchor's message if it is still there, else the drawn message nearest
  // to it that is. Searches outwards from where the anchor was, so a list
  // that grew at either end costs as many steps as it grew. Resolves to
  // { index, anchor } (the anchor to keep in place) or null.
  locate(messages, { anchor, offsets }) {
    if (!anchor) return null;
    const order = new Map(this.items.map((item, position) => [item.id, position]));
    const anchorOrder = order.get(anchor.id);
    let best = null;
    let limit = Infinity;
    const from = Math.min(anchor.index, messages.length - 1);
    for (let distance = 0; distance <= limit; distance++) {
      const below = from + distance;
      const above = from - distance;
      if (below >= messages.length && above < 0) break;
      for (const index of distance === 0 ? [below] : [above, below]) {
        if (index < 0 || index >= messages.length || !isPlainObject(messages[index])) continue;
        const position = order.get(messageKey(messages[index]));
        if (position === undefined) continue;
        const gap = Math.abs(position - anchorOrder);
        if (!best || gap < best.gap) best = { gap, index, position };
        // The drawn messages keep their order, so any other one is at most
        // the window's length from the first found.
        if (limit === Infinity) limit = distance + 2 * this.items.length;
      }
      if (best?.gap === 0) break;
    }
    if (!best) return null;
    const item = this.items[best.position];
    return {
      index: best.index,
      anchor: { id: item.id, index: item.index, offset: offsets[best.position] },
    };
  }

  // Puts the bubbles of entries start..end-1 of the list in the document,
  // keeping the elements of those whose markup is unchanged, and the
  // loading mark; then scrolls so that `anchor` (if given and still drawn)
  // is where it was.
  showWindow(start, end, anchor) {
    const next = this.windowItems(start, end);
    const focusedId = this.focusedItem()?.id;

    // Drawn bubbles stay if they are drawn the same and in the same order.
    const nextPosition = new Map(next.map((item, position) => [item.id, position]));
    let lastKept = -1;
    const kept = new Set();
    for (const item of this.items) {
      const position = nextPosition.get(item.id);
      if (position === undefined || position <= lastKept) continue;
      if (next[position].markup !== item.markup) continue;
      next[position].element = item.element;
      kept.add(item.element);
      lastKept = position;
    }
    if (kept.size === 0) this.wrapper.replaceChildren();
    else for (const item of this.items) if (!kept.has(item.element)) item.element.remove();

    // The new bubbles go in runs, each before the next kept one.
    let run = [];
    const insertRun = (before) => {
      if (run.length === 0) return;
      const markup = run.map((item) => item.markup).join('');
      if (before) before.insertAdjacentHTML('beforebegin', markup);
      else this.wrapper.insertAdjacentHTML('beforeend', markup);
      let element = before ? before.previousElementSibling : this.wrapper.lastElementChild;
      for (let i = run.length - 1; i >= 0; i--) {
        run[i].element = element;
        element = element.previousElementSibling;
      }
      run = [];
    };
    for (const item of next) {
      if (item.element) insertRun(item.element);
      else run.push(item);
    }
    insertRun(null);

    for (const item of next) this.messageOf.set(item.element, item.message);
    this.items = next;
    this.start = start;
    this.end = end;
    this.showLoading(this.loadingOlder);
    this.markBubbles();
    this.placeTabStop();

    if (focusedId !== undefined && document.activeElement === document.body) {
      next.find((item) => item.id === focusedId)?.element.focus({ preventScroll: true });
    }
    const anchored = anchor && next.find((item) => item.id === anchor.id);
    if (anchored) {
      const offset =
        anchored.element.getBoundingClientRect().top - this.container.getBoundingClientRect().top;
      this.container.scrollTop += offset - anchor.offset;
    }
  }

  // The bubbles of entries start..end-1, their markup taken from the drawn
  // bubble where the message, its reactions and the user's name are the
  // same. A key met twice is told apart by its count.
  windowItems(start, end) {
    const drawn = new Map(this.items.map((item) => [item.id, item]));
    const seen = new Map();
    const items = [];
    for (let index = start; index < end; index++) {
      const message = this.source[index];
      if (!isPlainObject(message)) continue;
      const key = messageKey(message);
      const count = seen.get(key) ?? 0;
      seen.set(key, count + 1);
      const id = count === 0 ? key : `${key}\u0000${count}`;
      const reactions = JSON.stringify(message.reactions ?? null);
      const old = drawn.get(id);
      const markup =
        old &&
        old.message === message &&
        old.handle === this.userHandle &&
        old.reactions === reactions
          ? old.markup
          : bubbleMarkup(message, this.userHandle);
      items.push({
        id,
        key,
        index,
        message,
        handle: this.userHandle,
        reactions,
        markup,
        element: null,
      });
    }
    return items;
  }

  // The drawn bubble that holds the focus (or holds what does).
  focusedItem() {
    const active = document.activeElement;
    if (!active || !this.wrapper.contains(active)) return undefined;
    return this.items.find((item) => item.element.contains(active));
  }

  showLoading(loading) {
    if (!this.loadingMark) return;
    const text = loading ? LOADING_TEXT : '';
    if (this.loadingMark.textContent !== text) this.loadingMark.textContent = text;
  }
}

// The header of the room: name and whole id, as plain text.
export function setRoomHeader(entry) {
  byId('chat-title-display').textContent = asText(entry.name);
  byId('chat-id-display').textContent = 'ID: ' + entry.id;
}
