// The client's start: builds the session and wires the page's handlers once
// the document has been parsed. Nothing is put on the page's global object.
import { NODES, INVITE_BASE, INACTIVITY_LIMIT_MS } from './config.js';
import { deriveKeysArgon2, warmUpArgon2 } from './crypto.js';
import { createRecordStore } from './record-store.js';
import { Keychain } from './keychain.js';
import { createSession, manualToken, tokenAfterMarker } from './session.js';
import { byId, show, hide, nextPaint } from './ui/dom.js';
import { logToUI, setSyncText } from './ui/status.js';
import { debugConsole } from './ui/debug-channel.js';
import { renderSidebar } from './ui/sidebar.js';
import { wireDialogs } from './ui/dialogs.js';
import { wireTitleBar } from './ui/title-bar.js';
import { createKeychainScreens } from './ui/keychain-screens.js';
import { createRoomScreens } from './ui/room-screens.js';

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

  const app = {
    session,
    store,
    keychain,
    deriveKeys,
    renderSidebar: () =>
      renderSidebar(keychain.usableEntries, session.currentChatId, (entry) =>
        rooms.switchChat(entry),
      ),
    switchChat: (entry) => rooms.switchChat(entry),
    deleteChatLocally: (id) => keychainScreens.deleteChatLocally(id),
    reloadPage: () => location.reload(),
    nodes: NODES,
    inactivityLimitMs: INACTIVITY_LIMIT_MS,
  };
  const keychainScreens = createKeychainScreens(app);
  const rooms = createRoomScreens(app);

  wireDialogs({
    inviteLink: () =>
      session.currentChatId ? `${INVITE_BASE}/app?join=${session.currentChatId}` : null,
    chatId: () => session.currentChatId,
    onCreate: keychainScreens.createNewChat,
    onJoin: keychainScreens.joinExternalChat,
    onReaction: rooms.onReaction,
    onConfirmDelete: rooms.onConfirmDelete,
  });
  byId('unlock-form').addEventListener('submit', (event) => {
    event.preventDefault();
    keychainScreens.unlockHub(byId('master-password').value);
  });
  byId('handle-form').addEventListener('submit', rooms.onHandleSubmit);
  byId('chat-form').addEventListener('submit', rooms.onSend);
  // Closing or reloading the page loses what has not reached the nodes yet.
  window.addEventListener('beforeunload', (event) => {
    const unsaved =
      keychain.hasUnsavedChanges ||
      [...session.rooms.values()].some((room) => room.hasUnsavedChanges);
    if (!unsaved) return;
    event.preventDefault();
    event.returnValue = '';
  });
  debugConsole.log('Vondrel Desktop Loaded');

  // A join invitation in the start URL pre-fills the join dialog. It is read
  // before the address is reduced to its path, so a start URL carrying both a
  // token and an invitation keeps the invitation.
  const joinId = new URLSearchParams(location.search).get('join');

  const markConnected = () => {
    byId('connection-status').textContent = 'Connected';
  };
  if (location.hash.includes('token=')) {
    session.authToken = tokenAfterMarker(location.hash);
    history.replaceState(null, '', location.pathname);
    markConnected();
  } else {
    hide('unlock-container');
    show('login-modal');
  }
  byId('manual-login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = manualToken(byId('manual-token-input').value);
    if (token === null) return;
    session.authToken = token;
    hide('login-modal');
    show('unlock-container');
    markConnected();
  });

  if (joinId) byId('join-id-input').value = joinId;

  // Pay the Argon2 module's first use while the page is idle.
  if (typeof requestIdleCallback === 'function')
    requestIdleCallback(warmUpArgon2, { timeout: 2000 });
  else setTimeout(warmUpArgon2, 300);
}

document.addEventListener('DOMContentLoaded', start);
