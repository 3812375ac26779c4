// The open room's header and message list.
import { byId } from './dom.js';
import { escapeHtml, formatMessageText } from '../text-format.js';
import { isPlainObject } from '../room-record.js';

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

// A message's bubble markup, kept while its reactions and the user's name
// stay the same, so a redraw of a long list builds only what changed.
const markupCache = new WeakMap();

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
    `<div class="message-bubble ${side}">` +
    `<div class="message-meta">${escapeHtml(asText(message.handle))}</div>` +
    `<div>${formatMessageText(asText(message.text))}</div>` +
    `<div class="message-time">${formatTime(message.timestamp)}</div>` +
    reactionMarkup(message.reactions) +
    '</div>'
  );
}

function markupFor(message, userHandle) {
  const reactions = JSON.stringify(message.reactions ?? null);
  const cached = markupCache.get(message);
  if (cached && cached.userHandle === userHandle && cached.reactions === reactions)
    return cached.markup;
  const markup = bubbleMarkup(message, userHandle);
  markupCache.set(message, { userHandle, reactions, markup });
  return markup;
}

// The message list on screen. `onBubble(message)` runs on a click on a
// bubble anywhere but on a link; links are left to open outside the page.
export class MessageList {
  constructor(onBubble) {
    // The messages drawn last, in list order, and their bubbles' markup
    // (the wrapper's children, one each).
    this.drawnMessages = [];
    this.drawnMarkup = [];
    byId('messages-wrapper').addEventListener('click', (event) => {
      const bubble = event.target.closest('.message-bubble');
      if (!bubble || event.target.closest('a')) return;
      const message =
        this.drawnMessages[Array.prototype.indexOf.call(bubble.parentElement.children, bubble)];
      if (message) onBubble(message);
    });
  }

  // Redraws the list and scrolls to the bottom. Entries that are not
  // messages are skipped. Only the bubbles that differ from what is on
  // screen are replaced: a send adds one bubble to a long list instead of
  // drawing them all again.
  render(messages, userHandle) {
    const wrapper = byId('messages-wrapper');
    const nextMessages = [];
    const nextMarkup = [];
    for (const message of messages) {
      if (!isPlainObject(message)) continue;
      nextMessages.push(message);
      nextMarkup.push(markupFor(message, userHandle));
    }
    let drawnMarkup = this.drawnMarkup;
    if (wrapper.children.length !== drawnMarkup.length) drawnMarkup = []; // changed behind our back

    let start = 0;
    while (
      start < drawnMarkup.length &&
      start < nextMarkup.length &&
      drawnMarkup[start] === nextMarkup[start]
    )
      start++;
    let endDrawn = drawnMarkup.length;
    let endNext = nextMarkup.length;
    while (
      endDrawn > start &&
      endNext > start &&
      drawnMarkup[endDrawn - 1] === nextMarkup[endNext - 1]
    ) {
      endDrawn--;
      endNext--;
    }
    if (start === 0 && endDrawn === drawnMarkup.length) {
      wrapper.innerHTML = nextMarkup.join('');
    } else {
      for (let i = endDrawn - 1; i >= start; i--) wrapper.children[i].remove();
      const added = nextMarkup.slice(start, endNext).join('');
      if (added) {
        const before = wrapper.children[start];
        if (before) before.insertAdjacentHTML('beforebegin', added);
        else wrapper.insertAdjacentHTML('beforeend', added);
      }
    }
    this.drawnMessages = nextMessages;
    this.drawnMarkup = nextMarkup;
    const container = byId('chat-messages-container');
    container.scrollTop = container.scrollHeight;
  }
}

// The header of the room: name and whole id, as plain text.
export function setRoomHeader(entry) {
  byId('chat-title-display').textContent = asText(entry.name);
  byId('chat-id-display').textContent = 'ID: ' + entry.id;
}
