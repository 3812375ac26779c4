// What happens on unlock, create, join and the local removal of a chat: the
// keychain's operations as the user starts them. The screens draw what this
// decides (`view`, from js/ui/keychain-screens.js).
import { KeychainSaveFailure, UnlockResult, chatIdFromInvite } from './keychain.js';
import { SyncText, syncTextFor } from './record-store.js';
import { Failure } from './failures.js';

export const KEYCHAIN_NOT_SAVED = 'Keychain could not be saved';

// While the stored keychain cannot be read, it is read again after these
// growing pauses (the last one repeats).
const READ_AGAIN_FIRST_MS = 1000;
const READ_AGAIN_MAX_MS = 10000;

// `session`, `keychain`; `view`: the drawing side (see js/ui/keychain-screens.js);
// `openChat(entry)`: opens a chat; `nodeCount`; `log`: the console.
export function createKeychainController({ session, keychain, view, openChat, nodeCount, log }) {
  let readAgainTimer = null;

  // Saves the keychain and reports on the sync line. Without a token nothing
  // is sent and nothing is reported.
  async function saveKeychain() {
    if (!session.authToken) return { ok: false, noToken: true };
    view.setSyncText(SyncText.SAVING);
    const result = await keychain.save();
    if (result.ok) {
      view.setSyncText(syncTextFor(result));
    } else {
      const unreadable =
        result.failure === KeychainSaveFailure.UNREADABLE ||
        result.failure === KeychainSaveFailure.NOT_A_LIST;
      view.setSyncText(unreadable ? KEYCHAIN_NOT_SAVED : syncTextFor(result));
      log.error(
        'Save Failed',
        unreadable
          ? `the stored keychain could not be read (${result.status ?? result.failure}); the change is kept for the next save`
          : (result.error ?? result.failure),
      );
    }
    view.renderChatList();
    return result;
  }

  function unreadableNotice() {
    const why = keychain.tokenRefused
      ? 'the nodes refused the access token'
      : `${keychain.answered} of ${nodeCount} nodes answered`;
    return `Chats could not be loaded: ${why}. Trying again…`;
  }

  // Back to the unlock card: the stored keychain refused the password.
  function refuse() {
    clearTimeout(readAgainTimer);
    view.showChatListNotice(null);
    view.showFailure(Failure.INCORRECT_PASSWORD);
  }

  // The chat list after a read of the keychain that was not refused.
  function showChatList(result, attempt = 0) {
    view.renderChatList();
    if (result === UnlockResult.UNREADABLE) {
      view.showChatListNotice(unreadableNotice());
      scheduleReadAgain(attempt);
      return;
    }
    view.showChatListNotice(null);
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
          log.error(error);
          result = UnlockResult.UNREADABLE;
        }
        if (result === UnlockResult.INCORRECT) refuse();
        else showChatList(result, attempt + 1);
      },
      delay * (0.8 + Math.random() * 0.4),
    );
  }

  async function unlock(password) {
    view.showDecrypting();
    try {
      const result = await keychain.unlock(password);
      if (result === UnlockResult.INCORRECT) {
        refuse();
        return;
      }
      view.showUnlocked();
      showChatList(result);
    } catch (error) {
      log.error(error);
      view.showFailure(Failure.UNLOCK_FAILED);
    }
  }

  // Resolves to whether the dialog is done (false: a field was empty).
  async function createChat(name, password) {
    if (!name || !password) return false;
    const entry = keychain.addCreated(name, password);
    await saveKeychain();
    view.closeCreateDialog();
    view.renderChatList();
    openChat(entry);
    return true;
  }

  // `idText`: a chat id or an invite link. Resolves to whether the dialog
  // is done (false: a field was empty).
  async function joinChat(idText, password) {
    const text = idText.trim();
    if (!text || !password) return false;
    const chatId = chatIdFromInvite(text);
    if (!keychain.has(chatId)) {
      const entry = keychain.addJoined(chatId, password);
      await saveKeychain();
      view.renderChatList();
      openChat(entry);
    } else {
      view.showFailure(Failure.ALREADY_LISTED);
    }
    view.closeJoinDialog();
    return true;
  }

  // Removes the chat from the keychain, saves, and starts the page anew
  // once the save is done. A save that fails keeps the chat listed.
  async function removeChatLocally(id) {
    const removal = keychain.remove(id);
    const result = await saveKeychain();
    if (result.ok) {
      view.reloadPage();
      return result;
    }
    keychain.undoRemove(removal);
    view.setSyncText(SyncText.FAILED);
    view.renderChatList();
    return result;
  }

  return { unlock, createChat, joinChat, removeChatLocally, saveKeychain };
}
