// What happens when the user chooses a chat, gives a display name, sends,
// reacts and deletes: the open room's operations as the user starts them.
// The screens draw what this decides (`view`, from js/ui/room-screens.js).
import { LoadStatus, SyncText } from './record-store.js';
import { Room } from './rooms.js';
import { DELETED_STATUS, isPlainObject, messageKey } from './room-record.js';
import { Countdown } from './countdown.js';
import { Failure } from './failures.js';

export const DEFAULT_HANDLE = 'Guest';

// `session`, `store`, `deriveKeys(password, salt)`; `view`: the drawing side
// (see js/ui/room-screens.js); `removeChatLocally(id)`; `inactivityLimitMs`;
// `sealBounds` (js/room-pages.js); `onShown(room, {opened})`: the room
// shown was drawn (`opened`: for the first time since it was chosen);
// `log`. The listen streams follow every chat elsewhere
// (js/chat-activity.js) and hand the shown room's announcements to
// `reloadShown`.
export function createRoomController({
  session,
  store,
  deriveKeys,
  view,
  removeChatLocally,
  inactivityLimitMs,
  sealBounds,
  onShown = () => {},
  log,
}) {
  const countdown = new Countdown({
    getRecord: () => session.chatData,
    show: view.showCountdown,
    limitMs: inactivityLimitMs,
  });

  function drawMessages() {
    view.drawMessages(timeline(), session.userHandle);
    if (session.room && view.isChatShown()) onShown(session.room, { opened: false });
  }

  function redraw() {
    drawMessages();
    countdown.update();
  }

  function roomFor(chatId) {
    let room = session.rooms.get(chatId);
    if (!room) {
      room = new Room({
        chatId,
        store,
        log,
        bounds: sealBounds,
        onChange: (changed) => {
          if (changed === session.room && view.isChatShown()) redraw();
        },
        onSyncText: (changed, text) => {
          if (changed === session.room) view.setSyncText(text);
        },
      });
      session.rooms.set(chatId, room);
    }
    return room;
  }

  // Ends what belongs to the room shown: its countdown. Its unsaved changes
  // keep going out.
  function leaveRoom() {
    session.room = null;
    countdown.stop();
  }

  // An announcement of the shown room (`announced` undefined: a stream came
  // back, anything may have changed): what a reload brings is merged into
  // the room; a reload that finishes after the room was left is dropped.
  async function reloadShown(announced) {
    const room = session.room;
    if (!room || !view.isChatShown()) return;
    const generation = session.roomGeneration;
    const stillShown = () => generation === session.roomGeneration && session.room === room;
    const changed = await room.reload({ stillWanted: stillShown, announced });
    if (changed && stillShown()) redraw();
  }

  function showChat() {
    view.showChat();
    drawMessages();
    const room = session.room;
    if (!room) return;
    countdown.start();
    onShown(room, { opened: true });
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
    view.renderChatList();
    view.showOpening();
    try {
      const keys = await deriveKeys(entry.savedPass, entry.id);
      if (superseded()) return;
      const outcome = await store.load(entry.id, keys.encKey, { recover: true });
      if (superseded()) return;
      if (outcome.status === LoadStatus.DECRYPT_FAILED) {
        session.roomState = 'failed';
        view.showFailure(Failure.CANNOT_DECRYPT);
        return;
      }
      if (
        outcome.status === LoadStatus.VALUE &&
        isPlainObject(outcome.value) &&
        outcome.value.status === DELETED_STATUS
      ) {
        session.roomState = 'failed';
        view.showFailure(Failure.CHAT_DELETED);
        removeChatLocally(entry.id);
        return;
      }
      const room = roomFor(entry.id);
      await room.open(keys, outcome);
      if (superseded()) return;
      session.room = room;
      session.roomState = 'open';
      // A sync line still reading the unlock's status tells what holds for
      // the room shown: the stored one, or a save on its way. A save's or
      // the keychain's report stays.
      const stored =
        (outcome.status === LoadStatus.VALUE && !outcome.recovered) ||
        outcome.status === LoadStatus.ABSENT;
      if (room.hasUnsavedChanges) view.replaceUnlockStatus(SyncText.SAVING);
      else if (stored) view.replaceUnlockStatus(SyncText.SYNCED);
      view.showRoomHeader(entry);
      const handle = view.storedHandle();
      if (handle) {
        session.userHandle = handle;
        showChat();
      } else {
        view.askHandle();
      }
    } catch (error) {
      if (superseded()) return;
      session.roomState = 'failed';
      log.error(error);
      view.showFailure(Failure.LOAD_FAILED);
    }
  }

  function setHandle(typed) {
    session.userHandle = typed.trim() || DEFAULT_HANDLE;
    view.storeHandle(session.userHandle);
    showChat();
  }

  // Resolves to whether the text was taken (the field may be emptied).
  async function send(typed) {
    const text = typed.trim();
    const room = session.room;
    if (!text || !room) return false;
    const message = await room.composeMessage(text, session.userHandle);
    room.append(message);
    view.clearMessageInput();
    if (room === session.room) redraw();
    await room.save();
    return true;
  }

  function chooseMessage(message) {
    session.pendingActionMsgId = message.id;
    session.pendingActionKey = messageKey(message);
    view.openOptionsBar(message.handle === session.userHandle);
  }

  function pendingTarget() {
    return { id: session.pendingActionMsgId, key: session.pendingActionKey };
  }

  function react(emoji) {
    const room = session.room;
    if (!room || session.pendingActionKey === null) return;
    if (!room.toggleReaction(pendingTarget(), emoji, session.userHandle)) return;
    redraw();
    view.closeOptionsBar();
    room.save();
  }

  // `mode`: 'message' (the chosen message) or 'chat' (the whole room).
  async function confirmDelete(mode) {
    const room = session.room;
    if (!room) {
      view.closeDeleteDialog();
      return;
    }
    if (mode === 'message') {
      if (session.pendingActionKey !== null) room.deleteMessage(pendingTarget());
      drawMessages();
      await room.save();
      view.closeDeleteDialog();
      return;
    }
    room.markDeleted();
    drawMessages();
    const result = await room.save();
    view.closeDeleteDialog();
    // The chat leaves the keychain only once the tombstone is stored; until
    // then the room keeps trying to save it.
    if (result.ok) removeChatLocally(room.chatId);
  }

  // The user scrolled to the top of what is shown, or a search goes on past
  // the oldest loaded message: the next older page is read, with the
  // loading mark shown meanwhile. Resolves to whether one was read; a call
  // while one is on its way waits for it.
  let olderReading = null;
  function showOlder() {
    const room = session.room;
    if (olderReading) return olderReading;
    if (!room || room.history.loadingOlder || !view.isChatShown()) return Promise.resolve(false);
    if (!room.history.hasOlder(room.pageEntries)) return Promise.resolve(false);
    olderReading = readOlder(room);
    return olderReading;
  }

  // The read is over before the list is drawn with its page: the draw may
  // ask for the next older one at once.
  async function readOlder(room) {
    const reading = room.loadOlder();
    drawMessages();
    let read = false;
    try {
      read = await reading;
    } catch (error) {
      log.error(error);
    }
    olderReading = null;
    if (room === session.room && view.isChatShown()) drawMessages();
    if (!read) log.warn('An older page of the room could not be read');
    return read;
  }

  // The open room's loaded messages, as the list is given them.
  function timeline() {
    return session.room
      ? session.room.timeline()
      : { messages: [], hasOlder: false, loadingOlder: false };
  }

  return {
    switchChat,
    setHandle,
    send,
    chooseMessage,
    react,
    confirmDelete,
    showOlder,
    timeline,
    reloadShown,
  };
}
