// The dialogs, the message options bar, the chat menu and the theme button:
// their opening, closing and routing. The operations they start are passed in.
import { byId } from './dom.js';
import { openLayer, closeLayer, topLayer, tabbableIn } from './layers.js';

const COPY_LABEL = 'Copy Invite Link';
const COPIED_LABEL = '\u2713 Copied';
const COPIED_SHOWN_MS = 1500;

const DELETE_MODES = {
  message: { title: 'Delete Message?', text: 'Cannot be undone.' },
  chat: { title: 'Delete Entire Chat?', text: 'This permanently removes it for EVERYONE.' },
};

// What the delete dialog deletes while it is open: 'message' or 'chat'.
let deleteMode = null;

// Shows the delete dialog in 'message' or 'chat' mode; its Cancel button
// takes the focus. `returnTo`: where the focus goes when it closes (see
// js/ui/layers.js).
export function openDeleteDialog(mode, returnTo = document.activeElement) {
  deleteMode = mode;
  byId('modal-title').textContent = DELETE_MODES[mode].title;
  byId('modal-text').textContent = DELETE_MODES[mode].text;
  openLayer('delete-modal', { returnTo });
}

export function closeDeleteDialog() {
  closeLayer('delete-modal');
}

// Shows the options bar, with the delete button for the user's own messages;
// its first reaction takes the focus. `returnTo`: where the focus goes when
// it closes (the chosen message's bubble).
export function openOptionsBar(isOwn, returnTo = document.activeElement) {
  byId('msg-opt-delete').style.display = isOwn ? 'flex' : 'none';
  openLayer('message-options-modal', { returnTo });
}

export function closeOptionsBar() {
  closeLayer('message-options-modal');
}

// The chat menu under the header's menu button.
const menu = () => byId('menu-dropdown');
const menuItems = () => tabbableIn(menu());

export function isMenuOpen() {
  return menu().classList.contains('show');
}

// Opens the menu with its first item focused.
function openMenu() {
  menu().classList.add('show');
  byId('burger-btn').setAttribute('aria-expanded', 'true');
  menuItems()[0]?.focus();
}

// Closes the menu; `refocus`: the menu button takes the focus.
export function closeMenu({ refocus = false } = {}) {
  if (!isMenuOpen()) return;
  menu().classList.remove('show');
  byId('burger-btn').setAttribute('aria-expanded', 'false');
  if (refocus) byId('burger-btn').focus();
}

// Up and Down go round the menu's items, Home and End to its ends; Space
// chooses an item as Enter does (the inspector's item is a link).
function menuKeys(event) {
  const items = menuItems();
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = (at + 1) % items.length;
  else if (event.key === 'ArrowUp') next = at <= 0 ? items.length - 1 : at - 1;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = items.length - 1;
  else if (event.key === ' ' && document.activeElement?.tagName === 'A') {
    event.preventDefault();
    document.activeElement.click();
    return;
  }
  if (next === null || items.length === 0) return;
  event.preventDefault();
  items[next].focus();
}

// Closes what is open on top, one thing per call: a layer (the focus goes
// back where it was), else the chat menu (the menu button takes it).
// Returns whether something was closed.
export function closeTopmost() {
  const layer = topLayer();
  if (layer) {
    if (layer === 'delete-modal') closeDeleteDialog();
    else closeLayer(layer);
    return true;
  }
  if (isMenuOpen()) {
    closeMenu({ refocus: true });
    return true;
  }
  return false;
}

function wireCopy(id, text, labelWhenCopied) {
  const item = byId(id);
  item.addEventListener('click', async () => {
    const value = text();
    if (!value) return;
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      return; // nothing is shown when the clipboard refuses
    }
    if (!labelWhenCopied) return;
    item.textContent = labelWhenCopied;
    setTimeout(() => {
      item.textContent = COPY_LABEL;
    }, COPIED_SHOWN_MS);
  });
}

// An element that acts as a button without being one: Enter and Space
// click it.
function pressableByKeys(element) {
  element.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    element.click();
  });
}

// `inviteLink()` and `chatId()`: for the open chat, or null.
// `onReaction(emoji)`, `onConfirmDelete(mode)`: the message and chat actions.
export function wireDialogs({ inviteLink, chatId, onReaction, onConfirmDelete }) {
  byId('open-create-modal-btn').addEventListener('click', () => openLayer('create-modal'));
  byId('sidebar-join-btn').addEventListener('click', () => openLayer('join-modal'));
  byId('create-modal-cancel-btn').addEventListener('click', () => closeLayer('create-modal'));
  byId('join-modal-cancel-btn').addEventListener('click', () => closeLayer('join-modal'));
  byId('delete-modal-cancel-btn').addEventListener('click', closeDeleteDialog);

  const optionsBar = byId('message-options-modal');
  optionsBar.addEventListener('click', (event) => {
    if (event.target === optionsBar) closeOptionsBar();
  });
  for (const button of document.querySelectorAll('.emoji-opt')) {
    button.addEventListener('click', () => onReaction(button.dataset.emoji));
  }
  byId('msg-opt-delete').addEventListener('click', () => {
    // The delete dialog takes over where the options bar came from.
    const back = closeLayer('message-options-modal', { restore: false });
    openDeleteDialog('message', back);
  });
  byId('delete-chat-btn').addEventListener('click', () => {
    closeMenu();
    openDeleteDialog('chat', byId('burger-btn'));
  });
  byId('confirm-delete-btn').addEventListener('click', () => {
    if (deleteMode) onConfirmDelete(deleteMode);
  });

  const burger = byId('burger-btn');
  burger.addEventListener('click', (event) => {
    event.stopPropagation();
    if (isMenuOpen()) closeMenu();
    else openMenu();
  });
  document.addEventListener('click', (event) => {
    if (!menu().contains(event.target) && !burger.contains(event.target)) closeMenu();
  });
  menu().addEventListener('keydown', menuKeys);
  // Tab out of the menu closes it.
  menu().addEventListener('focusout', (event) => {
    const to = event.relatedTarget;
    if (to && !menu().contains(to) && !burger.contains(to)) closeMenu();
  });
  wireCopy('copy-invite-link', inviteLink, COPIED_LABEL);
  wireCopy('chat-id-display', chatId, null);
  pressableByKeys(byId('chat-id-display'));

  byId('toggle-dark-mode').addEventListener('click', () =>
    document.body.classList.toggle('dark-mode'),
  );
}
