// The session: everything the page holds for one user between page loads,
// and the start URL's token and invitation.
import { newRoomRecord } from './room-record.js';

export const HANDLE_STORAGE_KEY = 'vondrel_handle';
export const MIN_MANUAL_TOKEN_LENGTH = 21;

// The text after the first "token=", up to the next "token=" or the end.
export function tokenAfterMarker(text) {
  const start = text.indexOf('token=') + 'token='.length;
  const next = text.indexOf('token=', start);
  return next === -1 ? text.slice(start) : text.slice(start, next);
}

// The token a pasted text gives, or null when it is too short to be one.
export function manualToken(typed) {
  const text = typed.trim();
  const token = text.includes('token=') ? tokenAfterMarker(text) : text;
  return token.length >= MIN_MANUAL_TOKEN_LENGTH ? token : null;
}

// The session state. The keychain and the open room carry their own keys and
// records; `chatData` reads through to the open room's.
export function createSession({ now = Date.now() } = {}) {
  const emptyRoom = newRoomRecord(now);
  return {
    authToken: null,

    currentChatId: null,
    // The room shown, once its opening has completed; null while one opens.
    room: null,
    get chatData() {
      return this.room ? this.room.data : emptyRoom;
    },
    // Every opening of a room takes the next number; work that finishes for
    // an older one changes nothing.
    roomGeneration: 0,
    // 'opening', 'open' or 'failed', for currentChatId.
    roomState: null,
    // Rooms opened in this page, by chat id: a room left with unsaved changes
    // keeps saving, and is the same room when opened again.
    rooms: new Map(),

    userHandle: '',
    // The message the options bar and the delete dialog act on.
    pendingActionMsgId: null,
    pendingActionKey: null,
  };
}
