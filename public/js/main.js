// The client's start: builds the session, the record store, the keychain and
// the controllers, and wires them to the screens once the document has been
// parsed. Nothing is put on the page's global object.
import { NODES, INVITE_BASE, INACTIVITY_LIMIT_MS, ROOM_SEAL_BOUNDS } from './config.js';
import { DEFAULT_SEAL_BOUNDS } from './room-pages.js';
import { deriveKeysArgon2, warmUpArgon2 } from './crypto.js';
import { createRecordStore } from './record-store.js';
import { Keychain } from './keychain.js';
import { createSession } from './session.js';
import { createKeychainController } from './keychain-controller.js';
import { createRoomController } from './room-controller.js';
import { nextPaint } from './ui/dom.js';
import { logToUI, setSyncText } from './ui/status.js';
import { debugConsole } from './ui/debug-channel.js';
import { renderSidebar } from './ui/sidebar.js';
import { wireDialogs } from './ui/dialogs.js';
import { wireTitleBar } from './ui/title-bar.js';
import { createKeychainView, wireKeychainForms } from './ui/keychain-screens.js';
import { createRoomView, wireRoomForms } from './ui/room-screens.js';
import { readStartAddress, markConnected, prefillJoin, askForToken } from './ui/start-screen.js';
import { guardLeaving } from './ui/leave-guard.js';
import { recallOrAskForToken } from './ui/token-memory.js';
import { createChatSwitcher } from './ui/chat-switcher.js';
import { wireKeyboard } from './ui/keyboard.js';

// The host's HTTP bridge when the page runs inside it, the page's own fetch
// otherwise; chosen anew at every call.
function storeFetch() {
  const bridge = window.desktopHost?.http?.fetch;
  return bridge
    ? (url, init) => window.desktopHost.http.fetch(url, init)
    : (url, init) => fetch(url, init);
}

function start() {
  if (window.desktopHost) wireTitleBar(window.desktopHost, navigator.userAgent);

  const session = createSession();
  const store = createRecordStore({
    nodes: NODES,
    getToken: () => session.authToken,
    getFetch: storeFetch,
    log: debugConsole,
    setSyncText,
  });
  const deriveKeys = (password, salt) =>
    deriveKeysArgon2(password, salt, {
      report: (msg) => logToUI(msg, true),
      beforeHash: nextPaint,
    });
  const keychain = new Keychain({ store, deriveKeys });

  const renderChatList = () =>
    renderSidebar(keychain.usableEntries, session.currentChatId, (entry) =>
      rooms.switchChat(entry),
    );
  const keychainController = createKeychainController({
    session,
    keychain,
    view: createKeychainView({ renderChatList }),
    openChat: (entry) => rooms.switchChat(entry),
    nodeCount: NODES.length,
    log: debugConsole,
  });
  const rooms = createRoomController({
    session,
    store,
    deriveKeys,
    view: createRoomView({
      renderChatList,
      onBubble: (message) => rooms.chooseMessage(message),
      onNeedOlder: () => rooms.showOlder(),
      timeline: () => rooms.timeline(),
      loadOlder: () => rooms.showOlder(),
    }),
    removeChatLocally: keychainController.removeChatLocally,
    nodes: NODES,
    listenFetch: (url, init) => fetch(url, init),
    inactivityLimitMs: INACTIVITY_LIMIT_MS,
    sealBounds: { ...DEFAULT_SEAL_BOUNDS, ...ROOM_SEAL_BOUNDS },
    log: debugConsole,
  });

  wireKeychainForms({
    onUnlock: keychainController.unlock,
    onCreate: keychainController.createChat,
    onJoin: keychainController.joinChat,
  });
  wireRoomForms({ onHandle: rooms.setHandle, onSend: rooms.send });
  wireDialogs({
    inviteLink: () =>
      session.currentChatId ? `${INVITE_BASE}/app?join=${session.currentChatId}` : null,
    chatId: () => session.currentChatId,
    onReaction: rooms.react,
    onConfirmDelete: rooms.confirmDelete,
  });
  wireKeyboard({
    switcher: createChatSwitcher({
      entries: () => keychain.usableEntries,
      onChoose: (entry) => rooms.switchChat(entry),
    }),
  });
  guardLeaving(
    () =>
      keychain.hasUnsavedChanges ||
      [...session.rooms.values()].some((room) => room.hasUnsavedChanges),
  );
  debugConsole.log('Vondrel Desktop Loaded');

  const { token, joinId } = readStartAddress();
  const takeToken = (typed) => {
    session.authToken = typed;
  };
  if (token !== null) {
    session.authToken = token;
    markConnected();
  } else if (window.desktopHost?.token) {
    // Inside the desktop program the token may be remembered on this computer.
    recallOrAskForToken(window.desktopHost.token, takeToken);
  } else {
    askForToken(takeToken);
  }
  if (joinId) prefillJoin(joinId);

  // Pay the Argon2 module's first use while the page is idle.
  if (typeof requestIdleCallback === 'function')
    requestIdleCallback(warmUpArgon2, { timeout: 2000 });
  else setTimeout(warmUpArgon2, 300);
}

document.addEventListener('DOMContentLoaded', start);
