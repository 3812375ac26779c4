// The chat list: one item per usable keychain entry, the open chat marked.
import { byId } from './dom.js';
import { escapeHtml } from '../text-format.js';

// Redraws the list. `onChoose(entry)` runs on a click on an item.
export function renderSidebar(entries, currentChatId, onChoose) {
  const container = byId('chat-list-container');
  container.innerHTML = '';
  for (const entry of entries) {
    const item = document.createElement('button');
    item.className = 'chat-list-item';
    if (entry.id === currentChatId) item.classList.add('active');
    const name = typeof entry.name === 'string' ? entry.name : String(entry.name ?? '');
    item.innerHTML =
      `<div><h3>${escapeHtml(name)}</h3>` +
      `<small>ID: ${escapeHtml(entry.id.substring(0, 8))}...</small></div>`;
    item.addEventListener('click', () => onChoose(entry));
    container.appendChild(item);
  }
}
