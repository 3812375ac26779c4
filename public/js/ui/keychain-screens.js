// The unlock card and the keychain operations: unlock, create, join and the
// local removal of a chat.
import { byId, show, hide } from './dom.js';
import { logToUI, setSyncText } from './status.js';
import { debugConsole } from './debug-channel.js';
import { KeychainSaveFailure, chatIdFromInvite } from '../keychain.js';

export const KEYCHAIN_NOT_SAVED = 'Keychain could not be saved';

// `app`: {session, keychain, renderSidebar(), switchChat(entry), reloadPage()}.
export function createKeychainScreens(app) {
  const { session, keychain } = app;

  // Saves the keychain and reports on the sync line. Without a token nothing
  // is sent and nothing is reported.
  async function saveKeychain() {
    if (!session.authToken) return { ok: false, noToken: true };
    setSyncText('Saving...');
    const result = await keychain.save();
    if (result.ok) {
      setSyncText('Synced');
    } else {
      const unreadable =
        result.failure === KeychainSaveFailure.UNREADABLE ||
        result.failure === KeychainSaveFailure.NOT_A_LIST;
      setSyncText(unreadable ? KEYCHAIN_NOT_SAVED : 'Save Failed');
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

  async function unlockHub(password) {
    logToUI('Decrypting...');
    try {
      const result = await keychain.unlock(password);
      if (result === 'incorrect') {
        logToUI('Incorrect Password.', true);
        return;
      }
      hide('unlock-container');
      show('empty-state');
      app.renderSidebar();
      if (byId('join-id-input').value) show('join-modal');
      // Chats added before the unlock go out now that there is a key.
      if (keychain.savePending) saveKeychain();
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

  // Removes the chat from the keychain, saves, and starts the page anew.
  async function deleteChatLocally(id) {
    keychain.remove(id);
    await saveKeychain();
    app.reloadPage();
  }

  return { unlockHub, createNewChat, joinExternalChat, deleteChatLocally, saveKeychain };
}
