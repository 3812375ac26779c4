// The unlock card, the chat list's notice and the create and join dialogs:
// what the keychain's operations show (js/keychain-controller.js decides).
import { byId, show, hide } from './dom.js';
import { openLayer, closeLayer, topLayer } from './layers.js';
import { logToUI, setSyncText, UNLOCK_STATUS } from './status.js';
import { showFailure } from './failure-notice.js';

// `renderChatList()`: redraws the sidebar.
export function createKeychainView({ renderChatList }) {
  return {
    renderChatList,
    setSyncText,
    showFailure,
    reloadPage: () => location.reload(),
    showDecrypting() {
      logToUI(UNLOCK_STATUS);
    },
    // The main screen, and the join dialog when its id field holds an id
    // (from the start address, or left from an earlier attempt). The focus
    // goes to the button that creates a chat; the chat list follows it.
    showUnlocked() {
      hide('unlock-container');
      show('empty-state');
      byId('open-create-modal-btn').focus();
      if (byId('join-id-input').value && !topLayer()) openLayer('join-modal');
    },
    // The sidebar's note that the chats could not be loaded, or none.
    showChatListNotice(text) {
      const notice = byId('chat-list-notice');
      notice.textContent = text ?? '';
      notice.style.display = text ? 'block' : 'none';
    },
    closeCreateDialog() {
      closeLayer('create-modal');
      byId('new-chat-subject').value = '';
      byId('new-chat-password').value = '';
    },
    closeJoinDialog() {
      closeLayer('join-modal');
      byId('join-id-input').value = '';
      byId('join-pass-input').value = '';
    },
  };
}

// Reports the user's actions on the unlock card and in the create and join
// dialogs: `onUnlock(password)`, `onCreate(name, password)`,
// `onJoin(idText, password)`.
export function wireKeychainForms({ onUnlock, onCreate, onJoin }) {
  byId('unlock-form').addEventListener('submit', (event) => {
    event.preventDefault();
    onUnlock(byId('master-password').value);
  });
  byId('create-chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    onCreate(byId('new-chat-subject').value, byId('new-chat-password').value);
  });
  byId('join-chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    onJoin(byId('join-id-input').value, byId('join-pass-input').value);
  });
}
