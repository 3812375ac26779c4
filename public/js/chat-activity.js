// Every chat of the keychain followed while the page is unlocked: one listen
// stream per node names the chat each announcement is about. The chat shown
// is reloaded as before; any other chat's head is read (only then: on its
// announcement, and once when the streams open) to count what arrived
// since the user last had it open, and to tell the user of messages from
// others. The user's own messages, reactions and deletions bring no new
// message from someone else, so they never count nor notify.
import { startSSEListeners } from './live-updates.js';
import { LoadStatus } from './record-store.js';
import { DELETED_STATUS, deletedKeys, isPlainObject, messageKey } from './room-record.js';
import { pageEntries } from './room-pages.js';
import { ALERTS_MEMBER, READ_MEMBER } from './keychain.js';

// Ids a node takes on one listen stream; more chats take more streams.
export const RECORDS_PER_STREAM = 256;
// Read marks moved while a chat is read as messages come are saved this long
// after they last moved (the keychain is one record: a busy chat does not
// rewrite it per message); a mark moved by opening a chat, at once.
export const MARKS_SAVE_DELAY_MS = 5000;
const OPENED_SAVE_DELAY_MS = 250;
// While a room is being opened, chats are not read in the background (the
// opening derives keys too, and goes first); the reader looks again after
// this pause.
const PAUSE_MS = 200;
// Messages arriving within this time fold into one notification per chat.
export const NOTIFY_FOLD_MS = 1500;

const isTime = (value) => typeof value === 'number' && Number.isFinite(value);

// The messages of a room head that are not deleted, as a list.
function liveMessages(record) {
  if (!isPlainObject(record) || !Array.isArray(record.messages)) return [];
  const deleted = deletedKeys(record);
  return record.messages.filter(
    (message) => isPlainObject(message) && !deleted.has(messageKey(message)),
  );
}

// The newest message time among `messages`, or undefined.
export function newestTime(messages) {
  let newest;
  for (const message of messages)
    if (isTime(message?.id) && !(newest >= message.id)) newest = message.id;
  return newest;
}

// Messages of `messages` from someone else than `handle`, later than `after`.
export function messagesFromOthers(messages, handle, after) {
  return messages.filter(
    (message) =>
      isPlainObject(message) &&
      message.handle !== handle &&
      isTime(message.id) &&
      (!isTime(after) || message.id > after),
  );
}

// How many messages of a room arrived from others after the read mark
// `read` (none: the chat was never read, all of them): those of the head,
// and where the head's messages all came after the mark, those of its
// sealed pages that begin after it (counted whole: a page's entry does not
// say whose its messages are).
export function unreadCount(record, handle, read) {
  const messages = liveMessages(record);
  let count = messagesFromOthers(messages, handle, read).length;
  const oldestInHead = messages.reduce(
    (oldest, m) => (isTime(m.id) && !(oldest <= m.id) ? m.id : oldest),
    undefined,
  );
  if (!isTime(read) || (isTime(oldestInHead) && oldestInHead > read))
    for (const entry of pageEntries(record))
      if (Number.isInteger(entry.n) && (!isTime(read) || (isTime(entry.from) && entry.from > read)))
        count += entry.n;
  return count;
}

// The unread count as a badge shows it.
export function unreadText(count) {
  return count > 99 ? '99+' : String(count);
}

// `nodes`, `getToken()`, `listenFetch`: the listen streams. `store`: the
// record store; `deriveKeys(password, salt)`: the chat's keys, derived
// without reporting on the status lines. `keychain`: the read marks and
// settings live in its entries. `shownChatId()`: the chat chosen (shown or
// being opened), whose announcements go to `reloadShown(announced)`
// (undefined: read it anew). `paused()`: whether background reads wait.
// `handle()`: the user's display name. `isFocused()`: whether the window
// has the focus. `notify({chatId, title, body})`: shows a notification
// (replacing the chat's last one). `onChange()`: counts changed. `log`.
// `timers`: setTimeout and clearTimeout (replaceable).
export class ChatActivity {
  constructor(options) {
    Object.assign(this, { paused: () => false, timers: globalThis }, options);
    // Per chat id: {keys, seen (newest message time told of), unread,
    // record (the last head read), pending (messages not told yet), timer
    // (the notification being folded)}.
    this.chats = new Map();
    this.followed = '';
    this.streams = [];
    // Chats whose heads wait to be read, and the reader's run.
    this.queue = new Set();
    this.reading = null;
    this.marksTimer = null;
    this.opened = false;
    this.stopped = false;
  }

  // Follows exactly the chats of `entries` (keychain entries): streams are
  // opened again only when the list of ids changed. Chats not read yet are
  // read once.
  follow(entries) {
    if (this.stopped || !this.getToken()) return;
    const ids = [...new Set(entries.map((entry) => entry.id))].sort();
    const key = ids.join('\n');
    if (key !== this.followed) {
      this.followed = key;
      for (const streams of this.streams) streams.stop();
      this.streams = [];
      for (let i = 0; i < ids.length; i += RECORDS_PER_STREAM)
        this.streams.push(
          startSSEListeners({
            nodes: this.nodes,
            recordIds: ids.slice(i, i + RECORDS_PER_STREAM),
            getToken: this.getToken,
            fetch: this.listenFetch,
            reload: (announced) => this.announced(announced, ids),
            log: (type, text) => this.log[type](text),
          }),
        );
      for (const id of this.chats.keys()) if (!ids.includes(id)) this.chats.delete(id);
    }
    for (const id of ids) if (!this.chats.has(id)) this.readLater(id);
  }

  stop() {
    this.stopped = true;
    for (const streams of this.streams) streams.stop();
    this.streams = [];
    this.queue.clear();
  }

  // An announcement (or, with none, a stream opened again: every chat).
  async announced(announced, ids) {
    const shown = this.shownChatId();
    if (!announced) {
      for (const id of ids) if (id !== shown) this.readLater(id);
      if (shown !== null && ids.includes(shown)) await this.reloadShown(undefined);
      return;
    }
    if (announced.recordId === shown) await this.reloadShown(announced);
    else this.readLater(announced.recordId);
  }

  readLater(id) {
    this.queue.add(id);
    this.reading ??= this.readQueued().finally(() => (this.reading = null));
  }

  // Reads the queued chats one at a time (each may need its keys derived,
  // which holds the page for a moment).
  async readQueued() {
    while (this.queue.size > 0 && !this.stopped) {
      if (this.paused()) {
        await new Promise((resolve) => this.timers.setTimeout(resolve, PAUSE_MS));
        continue;
      }
      const [id] = this.queue;
      this.queue.delete(id);
      if (id === this.shownChatId()) continue;
      try {
        await this.readChat(id);
      } catch (error) {
        this.log.warn(`Chat ${id.slice(0, 8)} could not be read for its unread count`, error);
      }
    }
  }

  async readChat(id) {
    const entry = this.keychain.entry(id);
    if (!entry || typeof entry.savedPass !== 'string') return;
    const chat = this.chatState(id);
    chat.keys ??= await this.deriveKeys(entry.savedPass, id);
    const outcome = await this.store.load(id, chat.keys.encKey);
    if (outcome.status !== LoadStatus.VALUE || !isPlainObject(outcome.value)) return;
    if (outcome.value.status === DELETED_STATUS || id === this.shownChatId()) return;
    this.took(id, outcome.value, liveMessages(outcome.value));
  }

  chatState(id) {
    let chat = this.chats.get(id);
    if (!chat) {
      chat = { keys: null, seen: undefined, unread: 0, record: null, pending: [], timer: null };
      this.chats.set(id, chat);
    }
    return chat;
  }

  // What a read of the chat (or the shown room's reload) brought: counts
  // and notifications. The first read of a chat in this page tells of
  // nothing: only what arrives later notifies.
  took(id, record, messages) {
    const chat = this.chatState(id);
    if (!this.keychain.entry(id)) return;
    const newest = newestTime(messages);
    const fresh =
      chat.seen === undefined ? [] : messagesFromOthers(messages, this.handle(), chat.seen);
    if (isTime(newest) && !(chat.seen >= newest)) chat.seen = newest;
    if (chat.seen === undefined) chat.seen = -Infinity;
    chat.record = record;
    this.count(id);
    if (fresh.length > 0) this.tell(id, fresh);
  }

  count(id) {
    const chat = this.chats.get(id);
    const entry = this.keychain.entry(id);
    if (!chat || !entry) return;
    const unread = chat.record ? unreadCount(chat.record, this.handle(), entry[READ_MEMBER]) : 0;
    if (unread !== chat.unread) {
      chat.unread = unread;
      this.onChange();
    }
  }

  // The shown room changed (opened, reloaded, a message sent): with the
  // window focused, what it shows is read; otherwise messages from others
  // count and notify as in any other chat.
  shownChanged(id, record, messages) {
    if (this.isFocused()) {
      const chat = this.chatState(id);
      const newest = newestTime(messages);
      if (isTime(newest) && !(chat.seen >= newest)) chat.seen = newest;
      chat.record = record;
      if (isTime(newest)) this.markRead(id, newest);
      this.count(id);
      return;
    }
    this.took(id, record, messages);
  }

  // The window took the focus back, or a chat was opened: the chat shown is
  // read up to its newest message.
  shownRead(id, record, messages) {
    const chat = this.chatState(id);
    chat.pending = [];
    this.opened = true;
    try {
      this.shownChanged(id, record, messages);
    } finally {
      this.opened = false;
    }
  }

  markRead(id, time) {
    if (!this.keychain.markRead(id, time)) return;
    this.count(id);
    this.timers.clearTimeout(this.marksTimer);
    this.marksTimer = this.timers.setTimeout(
      () => {
        this.marksTimer = null;
        this.keychain.saveMarks().then((result) => {
          if (!result.ok) this.log.warn('Read marks could not be saved; kept for the next save');
        });
      },
      this.opened ? OPENED_SAVE_DELAY_MS : MARKS_SAVE_DELAY_MS,
    );
  }

  unread(id) {
    return this.chats.get(id)?.unread ?? 0;
  }

  get totalUnread() {
    let total = 0;
    for (const chat of this.chats.values()) total += chat.unread;
    return total;
  }

  // Notifications of new messages fold per chat: those arriving within
  // NOTIFY_FOLD_MS of each other go out as one, which replaces the chat's
  // earlier one.
  tell(id, messages) {
    const chat = this.chatState(id);
    chat.pending.push(...messages);
    if (chat.timer !== null) return;
    chat.timer = this.timers.setTimeout(() => {
      chat.timer = null;
      const pending = chat.pending;
      chat.pending = [];
      if (pending.length === 0 || this.stopped) return;
      const entry = this.keychain.entry(id);
      if (!entry) return;
      this.notify(notificationFor(entry, pending, Math.max(chat.unread, pending.length)));
    }, NOTIFY_FOLD_MS);
  }
}

// Whether a chat's notifications show the message's text.
export function showsText(entry) {
  const alerts = entry?.[ALERTS_MEMBER];
  return !(isPlainObject(alerts) && alerts.text === false);
}

const asText = (value) => (typeof value === 'string' ? value : '');

// The notification of `messages` (new, from others) in the chat of `entry`,
// `unread` waiting in it: its name as the title; the sender and, unless the
// user turned text off, the text of the newest message.
export function notificationFor(entry, messages, unread) {
  const last = messages.reduce((a, b) => (b.id >= a.id ? b : a));
  const sender = asText(last.handle) || 'Someone';
  const title = asText(entry.name) || 'Chat';
  const line = showsText(entry) ? `${sender}: ${asText(last.text)}` : `New message from ${sender}`;
  const body = unread > 1 ? `${unreadText(unread)} new messages\n${line}` : line;
  return { chatId: entry.id, title, body };
}
