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
import { ChatActivity, showsText } from './chat-activity.js';
import { ALERTS_MEMBER } from './keychain.js';
import { HANDLE_STORAGE_KEY } from './session.js';
import { createNotifier, showUnreadTotal, wireNotificationMenu } from './ui/notifications.js';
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

  const openChatById = (id) => {
    const entry = keychain.usableEntries.find((e) => e.id === id);
    if (entry) rooms.switchChat(entry);
  };
  const activity = new ChatActivity({
    nodes: NODES,
    getToken: () => session.authToken,
    listenFetch: (url, init) => fetch(url, init),
    store,
    // Chats read in the background say nothing on the status lines.
    deriveKeys: (password, salt) => deriveKeysArgon2(password, salt, { beforeHash: nextPaint }),
    keychain,
    shownChatId: () => session.currentChatId,
    reloadShown: (announced) => rooms.reloadShown(announced),
    paused: () => session.roomState === 'opening',
    handle: () => session.userHandle || sessionStorage.getItem(HANDLE_STORAGE_KEY) || '',
    isFocused: () => document.hasFocus(),
    notify: createNotifier({ onOpen: openChatById }),
    onChange: () => renderChatList(),
    log: debugConsole,
  });
  // Every chat of the list is followed once the stored list has been read.
  const renderChatList = () => {
    renderSidebar(
      keychain.usableEntries,
      session.currentChatId,
      (entry) => rooms.switchChat(entry),
      (id) => activity.unread(id),
    );
    showUnreadTotal(activity.totalUnread);
    if (keychain.masterKey && !keychain.unread) activity.follow(keychain.usableEntries);
  };
  const shownEntry = () => (session.room ? keychain.entry(session.room.chatId) : undefined);
  const refreshNotificationMenu = wireNotificationMenu({
    shownEntry,
    showsText,
    setText: (entry, text) => {
      keychain.setAlerts(entry.id, { ...entry[ALERTS_MEMBER], text });
      keychainController.saveKeychain();
    },
  });
  // The room shown was drawn: read, when the window has the focus.
  const shownDrawn = (room, { opened }) => {
    const messages = room.timeline().messages;
    if (opened) {
      activity.shownRead(room.chatId, room.data, messages);
      refreshNotificationMenu();
    } else activity.shownChanged(room.chatId, room.data, messages);
  };
  window.addEventListener('focus', () => {
    if (session.room) shownDrawn(session.room, { opened: true });
  });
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
    inactivityLimitMs: INACTIVITY_LIMIT_MS,
    onShown: shownDrawn,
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

  // Pays the Argon2 module's first use while the page is idle, once the
  // unlock card has its token: the derivation's 32 MiB are not held while
  // only the token card shows, and are warm before a password is typed.
  let warmUpAsked = false;
  const warmUpWhenIdle = () => {
    if (warmUpAsked) return;
    warmUpAsked = true;
    if (typeof requestIdleCallback === 'function')
      requestIdleCallback(warmUpArgon2, { timeout: 2000 });
    else setTimeout(warmUpArgon2, 300);
  };

  const { token, joinId } = readStartAddress();
  const takeToken = (typed) => {
    session.authToken = typed;
    warmUpWhenIdle();
  };
  if (token !== null) {
    takeToken(token);
    markConnected();
  } else if (window.desktopHost?.token) {
    // Inside the desktop program the token may be remembered on this computer.
    recallOrAskForToken(window.desktopHost.token, takeToken);
  } else {
    askForToken(takeToken);
  }
  if (joinId) prefillJoin(joinId);
}

document.addEventListener('DOMContentLoaded', start);
