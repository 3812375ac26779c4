// The open room's screens: the identity card, the chat, its header, message
// list, countdown and the options bar — what the room's operations show
// (js/room-controller.js decides).
import { byId, show, hide, isShown } from './dom.js';
import { setSyncText } from './status.js';
import { showFailure } from './failure-notice.js';
import { MessageList, setRoomHeader } from './message-view.js';
import { openOptionsBar, closeOptionsBar } from './dialogs.js';
import { HANDLE_STORAGE_KEY } from '../session.js';

// `renderChatList()`: redraws the sidebar. `onBubble(message)`: a click on a
// message's bubble.
export function createRoomView({ renderChatList, onBubble }) {
  const messageList = new MessageList(onBubble);
  return {
    renderChatList,
    setSyncText,
    showFailure,
    showOpening() {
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
    },
    showChat() {
      hide('handle-container');
      show('chat-app');
    },
    isChatShown: () => isShown('chat-app'),
    drawMessages: (messages, userHandle) => messageList.render(messages, userHandle),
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
    openOptionsBar,
    closeOptionsBar,
    closeDeleteDialog: () => hide('delete-modal'),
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
