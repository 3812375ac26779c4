// Opening a room and the room's operations as the interface starts them:
// choosing a chat, the display name, sending, reactions and deletions.
import { byId, show, hide, isShown } from './dom.js';
import { setSyncText } from './status.js';
import { debugConsole } from './debug-channel.js';
import { MessageList, setRoomHeader } from './message-view.js';
import { openOptionsBar, closeOptionsBar } from './dialogs.js';
import { LoadStatus } from '../record-store.js';
import { Room } from '../rooms.js';
import { DELETED_STATUS, isPlainObject, messageKey } from '../room-record.js';
import { HANDLE_STORAGE_KEY } from '../session.js';
import { Countdown } from '../countdown.js';
import { startSSEListeners } from '../live-updates.js';

// Draws the countdown into the chat header.
function showCountdown({ text, critical }) {
  const element = byId('expiry-timer');
  if (!element) return;
  element.textContent = text;
  element.className = critical ? 'expiry-timer critical' : 'expiry-timer';
}

// `app`: {session, store, deriveKeys(password, salt), renderSidebar(),
// deleteChatLocally(id), nodes, inactivityLimitMs}.
export function createRoomScreens(app) {
  const { session, store, deriveKeys } = app;
  const countdown = new Countdown({
    getRecord: () => session.chatData,
    show: showCountdown,
    limitMs: app.inactivityLimitMs,
  });
  let liveStreams = null;
  const messageList = new MessageList(onBubble);

  function drawMessages() {
    messageList.render(session.chatData.messages, session.userHandle);
  }

  function roomFor(chatId) {
    let room = session.rooms.get(chatId);
    if (!room) {
      room = new Room({
        chatId,
        store,
        log: debugConsole,
        onChange: (changed) => {
          if (changed !== session.room || !isShown('chat-app')) return;
          drawMessages();
          countdown.update();
        },
        onSyncText: (changed, text) => {
          if (changed === session.room) setSyncText(text);
        },
      });
      session.rooms.set(chatId, room);
    }
    return room;
  }

  // Ends what belongs to the room shown: its countdown and its streams.
  // Its unsaved changes keep going out.
  function leaveRoom() {
    session.room = null;
    countdown.stop();
    liveStreams?.stop();
    liveStreams = null;
  }

  // Opens the room's listen streams. What a reload brings is merged into the
  // room; a reload that finishes after the room was left is dropped.
  function startLiveUpdates(room) {
    const generation = session.roomGeneration;
    const stillShown = () => generation === session.roomGeneration && session.room === room;
    liveStreams = startSSEListeners({
      nodes: app.nodes,
      recordId: room.chatId,
      getToken: () => session.authToken,
      fetch: (url, init) => fetch(url, init),
      reload: async () => {
        if (!stillShown()) return;
        const changed = await room.reload({ stillWanted: stillShown });
        if (!changed || !stillShown()) return;
        drawMessages();
        countdown.update();
      },
      log: (type, text) => debugConsole[type](text),
    });
  }

  function storedHandle() {
    return sessionStorage.getItem(HANDLE_STORAGE_KEY) || null;
  }

  function showChatInterface() {
    hide('handle-container');
    show('chat-app');
    drawMessages();
    const room = session.room;
    if (!room) return;
    countdown.start();
    liveStreams?.stop();
    startLiveUpdates(room);
  }

  // Opens the chat of a keychain entry. A choice made while this one derives
  // keys or loads supersedes it: the earlier opening then changes nothing.
  async function switchChat(entry) {
    if (session.currentChatId === entry.id && session.roomState !== 'failed') return;
    const generation = ++session.roomGeneration;
    const superseded = () => generation !== session.roomGeneration;
    leaveRoom();
    session.currentChatId = entry.id;
    session.roomState = 'opening';
    app.renderSidebar();
    hide('empty-state');
    hide('chat-app');
    hide('handle-container');
    try {
      const keys = await deriveKeys(entry.savedPass, entry.id);
      if (superseded()) return;
      const outcome = await store.load(entry.id, keys.encKey);
      if (superseded()) return;
      if (outcome.status === LoadStatus.DECRYPT_FAILED) {
        session.roomState = 'failed';
        alert('Cannot decrypt this chat. Password may be wrong or data corrupted.');
        return;
      }
      if (
        outcome.status === LoadStatus.VALUE &&
        isPlainObject(outcome.value) &&
        outcome.value.status === DELETED_STATUS
      ) {
        session.roomState = 'failed';
        alert('This chat has been deleted.');
        app.deleteChatLocally(entry.id);
        return;
      }
      const room = roomFor(entry.id);
      room.open(keys, outcome);
      session.room = room;
      session.roomState = 'open';
      setRoomHeader(entry);
      const handle = storedHandle();
      if (handle) {
        session.userHandle = handle;
        showChatInterface();
      } else {
        byId('handle-input').value = '';
        show('handle-container');
      }
    } catch (error) {
      if (superseded()) return;
      session.roomState = 'failed';
      debugConsole.error(error);
      alert('Error loading chat.');
    }
  }

  function onHandleSubmit(event) {
    event.preventDefault();
    session.userHandle = byId('handle-input').value.trim() || 'Guest';
    sessionStorage.setItem(HANDLE_STORAGE_KEY, session.userHandle);
    showChatInterface();
  }

  async function onSend(event) {
    event.preventDefault();
    const input = byId('message-input');
    const text = input.value.trim();
    const room = session.room;
    if (!text || !room) return;
    const message = await room.composeMessage(text, session.userHandle);
    room.append(message);
    input.value = '';
    if (room === session.room) {
      drawMessages();
      countdown.update();
    }
    await room.save();
  }

  function onBubble(message) {
    session.pendingActionMsgId = message.id;
    session.pendingActionKey = messageKey(message);
    openOptionsBar(message.handle === session.userHandle);
  }

  function pendingTarget() {
    return { id: session.pendingActionMsgId, key: session.pendingActionKey };
  }

  function onReaction(emoji) {
    const room = session.room;
    if (!room || session.pendingActionKey === null) return;
    if (!room.toggleReaction(pendingTarget(), emoji, session.userHandle)) return;
    drawMessages();
    countdown.update();
    closeOptionsBar();
    room.save();
  }

  async function onConfirmDelete(mode) {
    const room = session.room;
    if (!room) {
      hide('delete-modal');
      return;
    }
    if (mode === 'message') {
      if (session.pendingActionKey !== null) room.deleteMessage(pendingTarget());
      drawMessages();
      await room.save();
      hide('delete-modal');
      return;
    }
    room.markDeleted();
    drawMessages();
    const result = await room.save();
    hide('delete-modal');
    // The chat leaves the keychain only once the tombstone is stored; until
    // then the room keeps trying to save it.
    if (result.ok) app.deleteChatLocally(room.chatId);
  }

  return {
    switchChat,
    showChatInterface,
    onHandleSubmit,
    onSend,
    onReaction,
    onConfirmDelete,
  };
}
