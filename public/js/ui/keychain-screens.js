// The unlock card and the keychain operations: unlock, create, join and the
// local removal of a chat.
import { byId, show, hide } from './dom.js';
import { logToUI, setSyncText } from './status.js';
import { debugConsole } from './debug-channel.js';
import { KeychainSaveFailure, chatIdFromInvite } from '../keychain.js';
import { SyncText, syncTextFor } from '../record-store.js';

export const KEYCHAIN_NOT_SAVED = 'Keychain could not be saved';

// While the stored keychain cannot be read, it is read again after these
// growing pauses (the last one repeats).
const READ_AGAIN_FIRST_MS = 1000;
const READ_AGAIN_MAX_MS = 10000;

// The sidebar's note that the chats could not be loaded, or none.
function showChatListNotice(text) {
  const notice = byId('chat-list-notice');
  notice.textContent = text ?? '';
  notice.style.display = text ? 'block' : 'none';
}

// `app`: {session, keychain, renderSidebar(), switchChat(entry), reloadPage()}.
export function createKeychainScreens(app) {
  const { session, keychain } = app;

  // Saves the keychain and reports on the sync line. Without a token nothing
  // is sent and nothing is reported.
  async function saveKeychain() {
    if (!session.authToken) return { ok: false, noToken: true };
    setSyncText(SyncText.SAVING);
    const result = await keychain.save();
    if (result.ok) {
      setSyncText(syncTextFor(result));
    } else {
      const unreadable =
        result.failure === KeychainSaveFailure.UNREADABLE ||
        result.failure === KeychainSaveFailure.NOT_A_LIST;
      setSyncText(unreadable ? KEYCHAIN_NOT_SAVED : syncTextFor(result));
      debugConsole.error(
        'Save Failed',
        unreadable
          ? `the stored keychain could not be read (${result.status ?? result.failure}); the change is kept for the next save`
          : (result.error ?? result.failure),
      );
    }
    app.renderSidebar();
    return result;
  }

  let readAgainTimer = null;

  function unreadableNotice() {
    const why = keychain.tokenRefused
      ? 'the nodes refused the access token'
      : `${keychain.answered} of ${app.nodes.length} nodes answered`;
    return `Chats could not be loaded: ${why}. Trying again…`;
  }

  // Back to the unlock card: the stored keychain refused the password.
  function showIncorrect() {
    clearTimeout(readAgainTimer);
    showChatListNotice(null);
    show('unlock-container');
    logToUI('Incorrect Password.', true);
  }

  // The chat list after a read of the keychain that was not refused.
  function showChatList(result, attempt = 0) {
    app.renderSidebar();
    if (result === 'unreadable') {
      showChatListNotice(unreadableNotice());
      scheduleReadAgain(attempt);
      return;
    }
    showChatListNotice(null);
    // Chats added before the keychain could be read go out now.
    if (keychain.savePending) saveKeychain();
  }

  // Reads the keychain again after a growing pause.
  function scheduleReadAgain(attempt) {
    clearTimeout(readAgainTimer);
    const delay = Math.min(READ_AGAIN_MAX_MS, READ_AGAIN_FIRST_MS * 2 ** attempt);
    readAgainTimer = setTimeout(
      async () => {
        readAgainTimer = null;
        if (!keychain.unread) return;
        let result;
        try {
          result = await keychain.readAgain();
        } catch (error) {
          debugConsole.error(error);
          result = 'unreadable';
        }
        if (result === 'incorrect') showIncorrect();
        else showChatList(result, attempt + 1);
      },
      delay * (0.8 + Math.random() * 0.4),
    );
  }

  async function unlockHub(password) {
    logToUI('Decrypting...');
    try {
      const result = await keychain.unlock(password);
      if (result === 'incorrect') {
        showIncorrect();
        return;
      }
      hide('unlock-container');
      show('empty-state');
      showChatList(result);
      if (byId('join-id-input').value) show('join-modal');
    } catch (error) {
      debugConsole.error(error);
      logToUI('Unlock failed. Check connection.', true);
    }
  }

  async function createNewChat() {
    const nameField = byId('new-chat-subject');
    const passwordField = byId('new-chat-password');
    const name = nameField.value;
    const password = passwordField.value;
    if (!name || !password) return;
    const entry = keychain.addCreated(name, password);
    await saveKeychain();
    hide('create-modal');
    nameField.value = '';
    passwordField.value = '';
    app.renderSidebar();
    app.switchChat(entry);
  }

  async function joinExternalChat() {
    const idField = byId('join-id-input');
    const passwordField = byId('join-pass-input');
    const idText = idField.value.trim();
    const password = passwordField.value;
    if (!idText || !password) return;
    const chatId = chatIdFromInvite(idText);
    if (!keychain.has(chatId)) {
      const entry = keychain.addJoined(chatId, password);
      await saveKeychain();
      app.renderSidebar();
      app.switchChat(entry);
    } else {
      alert('You already have this chat.');
    }
    hide('join-modal');
    idField.value = '';
    passwordField.value = '';
  }

  // Removes the chat from the keychain, saves, and starts the page anew
  // once the save is done. A save that fails keeps the chat listed.
  async function deleteChatLocally(id) {
    const removal = keychain.remove(id);
    const result = await saveKeychain();
    if (result.ok) {
      app.reloadPage();
      return result;
    }
    keychain.undoRemove(removal);
    setSyncText(SyncText.FAILED);
    app.renderSidebar();
    return result;
  }

  return { unlockHub, createNewChat, joinExternalChat, deleteChatLocally, saveKeychain };
}
