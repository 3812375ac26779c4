// The page's own keys, wherever the focus is:
//   Escape       closes the open dialog, the options bar or the chat menu
//                (the topmost one), and the focus goes back where it was;
//   Ctrl+K       the chat switcher;
//   Alt+Up/Down  the previous / next chat of the sidebar's list;
//   Tab          stays inside an open dialog.
// Keys a field or a control has already handled (default prevented) are
// left alone.
import { byId, isShown } from './dom.js';
import { topLayer, keepTabInside, holdFocusInside } from './layers.js';
import { closeTopmost } from './dialogs.js';

// Whether the chats are within reach: the keychain unlocked.
function unlocked() {
  return !isShown('unlock-container') && !isShown('login-modal');
}

// Opens the chat `step` places from the open one in the sidebar's list
// (the first or the last when none is open), through its own button.
function stepChat(step) {
  const items = [...byId('chat-list-container').querySelectorAll('.chat-list-item')];
  if (items.length === 0) return;
  const at = items.findIndex((item) => item.classList.contains('active'));
  let next;
  if (at < 0) next = step > 0 ? 0 : items.length - 1;
  else next = Math.min(items.length - 1, Math.max(0, at + step));
  if (next !== at) items[next].click();
}

// Tab, with or without Shift. WebKitGTK names Shift+Tab "Unidentified"
// (the keyboard sends it as a key of its own); its code stays "Tab".
function isTab(event) {
  return event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;
}

// `switcher`: the chat switcher (js/ui/chat-switcher.js).
export function wireKeyboard({ switcher }) {
  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.isComposing) return;
    const plain = !event.altKey && !event.ctrlKey && !event.metaKey;
    if (event.key === 'Escape' && plain) {
      if (closeTopmost()) event.preventDefault();
    } else if (isTab(event) && plain) {
      if (topLayer()) keepTabInside(event);
    } else if (
      (event.ctrlKey || event.metaKey) &&
      !event.altKey &&
      !event.shiftKey &&
      event.key.toLowerCase() === 'k'
    ) {
      if (!unlocked()) return;
      event.preventDefault();
      if (switcher.isOpen()) switcher.close();
      else if (!topLayer()) switcher.open();
    } else if (
      event.altKey &&
      !event.ctrlKey &&
      !event.metaKey &&
      (event.key === 'ArrowUp' || event.key === 'ArrowDown')
    ) {
      if (!unlocked() || topLayer()) return;
      event.preventDefault();
      stepChat(event.key === 'ArrowUp' ? -1 : 1);
    }
  });
  document.addEventListener('focusin', holdFocusInside);
}
