// Search in the open room: Ctrl+F opens a field above the message list.
// Messages holding the typed text are counted and their matches marked;
// Enter goes to the next older match, Shift+Enter to the next newer one,
// Escape closes. Where the room's history goes on beyond what is loaded,
// going past the oldest loaded match reads older pages one at a time until
// one holds a match or the first message is reached. Only the decrypted
// messages already in the page are searched: nothing is sent anywhere.
import { byId, isShown } from './dom.js';
import { isPlainObject, messageKey } from '../room-record.js';
import { messageMatches } from './text-matches.js';

export const SearchText = Object.freeze({
  SEARCHING: 'Searching older messages…',
  NONE: 'No matches',
  NONE_LOADED: 'No matches so far',
  NO_OLDER: 'No older matches',
  UNREADABLE: 'Older messages could not be read',
});

// `list`: the MessageList (setHighlight, scrollToMessage). `timeline()`: the
// open room's loaded messages ({messages, hasOlder}). `loadOlder()`: reads
// the next older page, resolving to whether one was read. `afterClose()`:
// where the focus goes when the search closes.
export class MessageSearch {
  constructor({ list, timeline, loadOlder, afterClose }) {
    this.list = list;
    this.timeline = timeline;
    this.loadOlder = loadOlder;
    this.afterClose = afterClose;
    this.bar = byId('search-bar');
    this.input = byId('search-input');
    this.count = byId('search-count');
    this.query = '';
    // Keys of the loaded messages that match, oldest first, and the one
    // shown as the current match.
    this.matches = [];
    this.currentKey = null;
    this.hasOlder = false;
    // Counts searches, so that a read of older pages that outlives its
    // search (closed, or the text changed) changes nothing.
    this.generation = 0;
    this.searching = false;

    document.addEventListener('keydown', (event) => {
      if (
        (event.ctrlKey || event.metaKey) &&
        !event.altKey &&
        !event.shiftKey &&
        event.key.toLowerCase() === 'f' &&
        isShown('chat-app')
      ) {
        event.preventDefault();
        this.open();
      }
    });
    this.input.addEventListener('input', () => this.search(this.input.value));
    this.input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        this.step(!event.shiftKey);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        this.close();
      }
    });
    byId('search-older').addEventListener('click', () => this.step(true));
    byId('search-newer').addEventListener('click', () => this.step(false));
    byId('search-close').addEventListener('click', () => this.close());
  }

  get isOpen() {
    return !this.bar.hidden;
  }

  open() {
    this.bar.hidden = false;
    this.input.focus();
    this.input.select();
    if (this.input.value !== this.query) this.search(this.input.value);
  }

  // Closes the bar and takes the marks away. `quiet`: the room is being
  // left, the focus stays where it is.
  close({ quiet = false } = {}) {
    if (!this.isOpen) return;
    this.generation++;
    this.searching = false;
    this.bar.hidden = true;
    this.query = '';
    this.matches = [];
    this.currentKey = null;
    this.list.setHighlight('', null);
    if (!quiet) this.afterClose?.();
  }

  // A new text: the newest match becomes the current one.
  search(query) {
    this.generation++;
    this.searching = false;
    this.query = query;
    this.collect();
    this.currentKey = this.matches.at(-1) ?? null;
    this.show({ scroll: true });
  }

  // The list was drawn again (a message came, a page was read): counts and
  // marks follow it; the current match stays where it is.
  refresh() {
    if (!this.isOpen || !this.query) return;
    this.collect();
    if (!this.matches.includes(this.currentKey)) this.currentKey = this.matches.at(-1) ?? null;
    this.show({ scroll: false });
  }

  collect() {
    const { messages, hasOlder } = this.timeline();
    this.hasOlder = hasOlder;
    this.matches = [];
    if (!this.query) return;
    for (const message of messages)
      if (isPlainObject(message) && messageMatches(message, this.query))
        this.matches.push(messageKey(message));
  }

  // `older`: to the next older match, else to the next newer one.
  async step(older) {
    if (!this.query || this.searching) return;
    this.collect();
    const at = this.matches.indexOf(this.currentKey);
    const target = at < 0 ? this.matches.length - 1 : older ? at - 1 : at + 1;
    if (target >= 0 && target < this.matches.length) {
      this.currentKey = this.matches[target];
      this.show({ scroll: true });
    } else if (older && this.hasOlder) {
      await this.searchOlder();
    } else if (older) {
      this.show({ scroll: false, note: SearchText.NO_OLDER });
    }
  }

  // Reads older pages until one brings a match older than the oldest one
  // known, or the room's first message is loaded.
  async searchOlder() {
    const generation = this.generation;
    const oldest = this.matches[0] ?? null;
    this.searching = true;
    this.show({ scroll: false, note: SearchText.SEARCHING });
    let note = null;
    for (;;) {
      let read = false;
      try {
        read = await this.loadOlder();
      } catch {
        read = false;
      }
      if (generation !== this.generation) return;
      this.collect();
      const until = oldest === null ? this.matches.length : this.matches.indexOf(oldest);
      if (until > 0) {
        this.currentKey = this.matches[until - 1];
        break;
      }
      if (!read) {
        note = SearchText.UNREADABLE;
        break;
      }
      if (!this.hasOlder) {
        note = SearchText.NO_OLDER;
        break;
      }
      this.show({ scroll: false, note: SearchText.SEARCHING });
    }
    this.searching = false;
    this.show({ scroll: note === null, note });
  }

  // Marks the matches, tells the count (or `note`) and, with `scroll`,
  // brings the current match into view.
  show({ scroll, note = null }) {
    this.list.setHighlight(this.query, this.currentKey);
    if (scroll && this.currentKey !== null)
      this.list.scrollToMessage(this.currentKey, { focus: false });
    this.count.textContent = note ?? this.countText();
  }

  countText() {
    if (!this.query) return '';
    const soFar = this.hasOlder ? ' so far' : '';
    if (this.matches.length === 0) return this.hasOlder ? SearchText.NONE_LOADED : SearchText.NONE;
    // Counted from the newest, so the figures stay as older pages come.
    const at = this.matches.length - this.matches.indexOf(this.currentKey);
    return `${at} of ${this.matches.length}${soFar}`;
  }
}
