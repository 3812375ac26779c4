// Telling the user that someone wrote: desktop notifications, and the
// unread total in the window's title.
import { unreadText } from '../chat-activity.js';

const supported = () => typeof Notification === 'function';

// The page's title as the document gives it, without an unread total.
const BASE_TITLE = document.title;

// Shows the unread total in the title, "(3) …"; nothing when there is none.
export function showUnreadTotal(total) {
  const title = total > 0 ? `(${unreadText(total)}) ${BASE_TITLE}` : BASE_TITLE;
  if (document.title !== title) document.title = title;
}

// Whether notifications may be asked for now (the user has not answered yet).
export function canAskForNotifications() {
  return supported() && Notification.permission === 'default';
}

// Asks for the permission to notify; only ever called from a user's click.
export async function askForNotifications() {
  if (!canAskForNotifications()) return;
  try {
    await Notification.requestPermission();
  } catch {
    // An older engine answers through a callback only; the next click asks again.
  }
}

// `onOpen(chatId)`: the user clicked a chat's notification. Returns
// `show({chatId, title, body})`, which replaces the chat's earlier
// notification, if any; nothing is shown without the permission.
export function createNotifier({ onOpen }) {
  return function show({ chatId, title, body }) {
    if (!supported() || Notification.permission !== 'granted') return;
    const notification = new Notification(title, { body, tag: chatId });
    notification.addEventListener('click', () => {
      window.focus();
      notification.close();
      onOpen(chatId);
    });
  };
}

export const NotifyMenuText = Object.freeze({
  HIDE_TEXT: 'Hide Text in Notifications',
  SHOW_TEXT: 'Show Text in Notifications',
});

// The chat menu's notification items: "Turn On Notifications" while the
// user has not answered the permission question, and the choice of showing
// the message text in this chat's notifications. `shownEntry()`: the
// keychain entry of the chat shown; `showsText(entry)`; `setText(entry,
// text)` keeps the choice.
export function wireNotificationMenu({ shownEntry, showsText, setText }) {
  const ask = document.getElementById('notify-ask-btn');
  const text = document.getElementById('notify-text-btn');
  const refresh = () => {
    ask.style.display = canAskForNotifications() ? '' : 'none';
    const entry = shownEntry();
    text.textContent =
      entry && !showsText(entry) ? NotifyMenuText.SHOW_TEXT : NotifyMenuText.HIDE_TEXT;
  };
  ask.addEventListener('click', async () => {
    await askForNotifications();
    refresh();
  });
  text.addEventListener('click', () => {
    const entry = shownEntry();
    if (!entry) return;
    setText(entry, !showsText(entry));
    refresh();
  });
  refresh();
  return refresh;
}
