// The chat list: one item per usable keychain entry, the open chat marked,
// each with the count of messages waiting unread in it.
import { byId } from './dom.js';
import { escapeHtml } from '../text-format.js';
import { unreadText } from '../chat-activity.js';

// The items drawn, in order: {id, name, entry, item}. A redraw of the same
// chats under the same names keeps the items and changes only their marks,
// so counts that change while a chat is read do not replace the buttons
// under the user's pointer, keyboard focus or a driver's hold.
let drawn = [];

const nameOf = (entry) => (typeof entry.name === 'string' ? entry.name : String(entry.name ?? ''));

function newItem(entry, onChoose) {
  const row = { id: entry.id, name: nameOf(entry), entry, item: document.createElement('button') };
  row.item.className = 'chat-list-item';
  row.item.innerHTML =
    `<div class="chat-list-text"><h3>${escapeHtml(row.name)}</h3>` +
    `<small>ID: ${escapeHtml(entry.id.substring(0, 8))}...</small></div>`;
  row.item.addEventListener('click', () => onChoose(row.entry));
  return row;
}

function showUnread(item, unread) {
  item.classList.toggle('unread', unread > 0);
  let badge = item.querySelector('.unread-badge');
  if (unread <= 0) {
    badge?.remove();
    return;
  }
  if (!badge) {
    badge = document.createElement('span');
    badge.className = 'unread-badge';
    item.append(badge);
  }
  badge.textContent = unreadText(unread);
  badge.setAttribute('aria-label', `${unread} unread`);
}

// Draws the list. `onChoose(entry)` runs on a click on an item;
// `unreadOf(id)` is a chat's unread count.
export function renderSidebar(entries, currentChatId, onChoose, unreadOf = () => 0) {
  const container = byId('chat-list-container');
  const same =
    drawn.length === entries.length &&
    container.children.length === drawn.length &&
    drawn.every(
      (row, k) =>
        row.id === entries[k].id && row.name === nameOf(entries[k]) && row.item.isConnected,
    );
  if (!same) {
    drawn = entries.map((entry) => newItem(entry, onChoose));
    container.replaceChildren(...drawn.map((row) => row.item));
  }
  drawn.forEach((row, k) => {
    row.entry = entries[k];
    row.item.classList.toggle('active', row.id === currentChatId);
    showUnread(row.item, unreadOf(row.id));
  });
}
