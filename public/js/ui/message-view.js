// The open room's header and message list.
import { byId } from './dom.js';
import { escapeHtml, formatMessageText } from '../text-format.js';
import { isPlainObject } from '../room-record.js';

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

// Messages drawn last, in list order: a bubble's index points into it.
let drawnMessages = [];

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

function bubbleMarkup(message, index, userHandle) {
  const side = message.handle === userHandle ? 'sent' : 'received';
  return `<div class="message-bubble ${side}" data-index="${index}">`
    + `<div class="message-meta">${escapeHtml(asText(message.handle))}</div>`
    + `<div>${formatMessageText(asText(message.text))}</div>`
    + `<div class="message-time">${formatTime(message.timestamp)}</div>`
    + reactionMarkup(message.reactions)
    + '</div>';
}

// Redraws every bubble and scrolls to the bottom. Entries that are not
// messages are skipped.
export function renderMessages(messages, userHandle) {
  const wrapper = byId('messages-wrapper');
  drawnMessages = [];
  const parts = [];
  for (const message of messages) {
    if (!isPlainObject(message)) continue;
    parts.push(bubbleMarkup(message, drawnMessages.length, userHandle));
    drawnMessages.push(message);
  }
  wrapper.innerHTML = parts.join('');
  const container = byId('chat-messages-container');
  container.scrollTop = container.scrollHeight;
}

// `onBubble(message)` runs on a click on a bubble anywhere but on a link;
// links are left to open outside the page.
export function wireBubbleClicks(onBubble) {
  byId('messages-wrapper').addEventListener('click', (event) => {
    const bubble = event.target.closest('.message-bubble');
    if (!bubble || event.target.closest('a')) return;
    const message = drawnMessages[Number(bubble.dataset.index)];
    if (message) onBubble(message);
  });
}

// The header of the room: name and whole id, as plain text.
export function setRoomHeader(entry) {
  byId('chat-title-display').textContent = asText(entry.name);
  byId('chat-id-display').textContent = 'ID: ' + entry.id;
}
