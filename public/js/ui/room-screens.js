// The open room's screens: the identity card, the chat, its header, message
// list, countdown and the options bar — what the room's operations show
// (js/room-controller.js decides).
import { byId, show, hide, isShown } from './dom.js';
import { replaceUnlockStatus, setSyncText } from './status.js';
import { showFailure } from './failure-notice.js';
import { MessageList, setRoomHeader } from './message-view.js';
import { MessageSearch } from './message-search.js';
import { openOptionsBar, closeOptionsBar, closeDeleteDialog } from './dialogs.js';
import { topLayer } from './layers.js';
import { HANDLE_STORAGE_KEY } from '../session.js';
import { messageKey } from '../room-record.js';

// Focuses the field `id` unless a layer is open over the page.
function focusField(id) {
  if (!topLayer()) byId(id).focus();
}

// `renderChatList()`: redraws the sidebar. `onBubble(message)`: a click on a
// message's bubble. `onNeedOlder()`: the user has scrolled near the oldest
// loaded message and older ones exist (see MessageList). For the search:
// `timeline()`, the open room's loaded messages, and `loadOlder()`, which
// reads its next older page and resolves to whether one was read.
export function createRoomView({ renderChatList, onBubble, onNeedOlder, timeline, loadOlder }) {
  // The key of the message last chosen (a click on its bubble, or Enter on
  // it): its bubble takes the focus back when the options bar closes.
  let chosenKey = null;
  const messageList = new MessageList({
    onBubble: (message) => {
      chosenKey = messageKey(message);
      onBubble(message);
    },
    onNeedOlder,
  });
  const search = new MessageSearch({
    list: messageList,
    timeline,
    loadOlder,
    afterClose: () => byId('message-input').focus(),
  });
  return {
    renderChatList,
    setSyncText,
    replaceUnlockStatus,
    showFailure,
    // A room is being opened: the message list is emptied, and its next
    // draw is the new room's first.
    showOpening() {
      search.close({ quiet: true });
      messageList.reset();
      hide('empty-state');
      hide('chat-app');
      hide('handle-container');
    },
    showRoomHeader: setRoomHeader,
    storedHandle: () => sessionStorage.getItem(HANDLE_STORAGE_KEY) || null,
    storeHandle: (handle) => sessionStorage.setItem(HANDLE_STORAGE_KEY, handle),
    askHandle() {
      byId('handle-input').value = '';
      show('handle-container');
      focusField('handle-input');
    },
    // The chat is shown: the message field takes the focus.
    showChat() {
      hide('handle-container');
      show('chat-app');
      focusField('message-input');
    },
    isChatShown: () => isShown('chat-app'),
    // `timeline`: {messages (oldest first), hasOlder, loadingOlder}, or just
    // the list of messages (then all of them are loaded). The first draw
    // after resetMessages() (or showOpening()) shows the newest messages.
    drawMessages(timeline, userHandle) {
      messageList.draw(timeline, userHandle);
      search.refresh();
    },
    // The next draw shows another room.
    resetMessages: () => messageList.reset(),
    // Shows and focuses the loaded message with that messageKey; false when
    // it is not loaded.
    scrollToMessage: (key) => messageList.scrollToMessage(key),
    // The countdown in the chat header.
    showCountdown({ text, critical }) {
      const element = byId('expiry-timer');
      if (!element) return;
      element.textContent = text;
      element.className = critical ? 'expiry-timer critical' : 'expiry-timer';
    },
    clearMessageInput() {
      byId('message-input').value = '';
    },
    openOptionsBar: (isOwn) => {
      const key = chosenKey;
      openOptionsBar(isOwn, () => messageList.focusMessage(key));
    },
    closeOptionsBar,
    closeDeleteDialog,
  };
}

// Reports the user's actions on the identity card and the message field:
// `onHandle(typed)`, `onSend(typed)`.
export function wireRoomForms({ onHandle, onSend }) {
  byId('handle-form').addEventListener('submit', (event) => {
    event.preventDefault();
    onHandle(byId('handle-input').value);
  });
  byId('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    onSend(byId('message-input').value);
  });
}
