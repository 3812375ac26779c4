// The members of a simulated room, and the ledger of what they did and what
// was acknowledged to them:
// - `OursMember`: this client (js/rooms.js `Room`) with a record store of
//   its own; it may crash, also between a page's store and the head's;
// - `TodayMember`: the release before pages: keeps its whole copy, merges
//   with the stored head (js/room-record.js) before each save and stores
//   without the version check; checks a little after each save;
// - `PlainMember`: a client that merges nothing: loads the head now and
//   then, appends to the copy it holds and stores that copy, last writer
//   wins.
import { EPOCH_MS } from './world.mjs';

const TOKEN = 'sim-token';
const EMOJI = ['👍', '🎉'];
const VERIFY_MS = 1500;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30000;

// What members did, what was acknowledged, and which stores without a
// version check landed (they may take back anything acknowledged after the
// read they were made from).
export class Ledger {
  constructor(scheduler) {
    this.scheduler = scheduler;
    this.messages = new Map(); // key → {key, kind, author, at, ackedAt, deleteTried}
    this.deletions = []; // {key, at, ackedAt}
    this.reactions = []; // {key, emoji, handle, present, at, ackedAt}
    this.blindStores = []; // {kind, readAt, at}
  }

  get now() {
    return this.scheduler.now;
  }

  sent(key, text, member) {
    const { kind, name: author } = member;
    const entry = { key, text, kind, author, at: this.now, ackedAt: null, deleteTried: false };
    this.messages.set(key, entry);
    return entry;
  }

  deleted(key) {
    const message = this.messages.get(key);
    if (message) message.deleteTried = true;
    const entry = { key, at: this.now, ackedAt: null };
    this.deletions.push(entry);
    return entry;
  }

  reacted(key, emoji, handle, present) {
    const entry = { key, emoji, handle, present, at: this.now, ackedAt: null };
    this.reactions.push(entry);
    return entry;
  }

  acknowledge(entries) {
    for (const entry of entries) entry.ackedAt ??= this.now;
  }

  landed(tag) {
    this.blindStores.push({ ...tag, at: this.now });
  }

  // The kinds of the members whose stores without a version check may have
  // taken back `entry`: read before it was acknowledged, landed after it
  // was made.
  overwrittenBy(entry) {
    const kinds = new Set();
    for (const store of this.blindStores)
      if (store.readAt < entry.ackedAt && store.at >= entry.at) kinds.add(store.kind);
    return kinds;
  }
}

const quietLog = { error() {}, warn() {}, info() {}, log() {} };

// A head or a page in a line of the trace: its messages by text (with
// their reactions) and, for a head, its page list and deletions.
export function describeRecord(sim, recordId, value) {
  const page = sim.page;
  const text = (m) => {
    const reactions = Object.entries(m?.reactions ?? {})
      .filter(([, list]) => Array.isArray(list) && list.length)
      .map(([emoji, list]) => emoji + list.join('+'));
    return `${m?.text}${reactions.length ? `[${reactions.join(' ')}]` : ''}`;
  };
  const messages = Array.isArray(value?.messages) ? value.messages.map(text).join(', ') : '-';
  if (Array.isArray(recordId)) return `page ${recordId[0].slice(2, 8)}: ${messages}`;
  // A page by its record id on node 1, as the network's lines name it.
  const name = (id) => sim.hashing.recordIds(sim.keys.sigKey, id, 1)[0].slice(2, 8);
  const pages = page
    .pageEntries(value)
    .map((e) => name(e.id) + (e.was ? '<' + e.was.map(name).join('<') : ''));
  const deleted = page.deletedKeys(value ?? {}).size;
  return `head: ${messages} | pages ${pages.join(' ')} | ${deleted} deleted`;
}

// What every member has: a clock with its own skew, timers and a network
// client that stop when it does, a record store, the entries it waits to
// have acknowledged.
class Member {
  constructor(sim, { name, handle, skew }) {
    this.sim = sim;
    this.name = name;
    this.handle = handle;
    this.skew = skew;
    this.client = {
      name,
      owner: { alive: true, timers: new Set() },
      inflight: new Set(),
      beforeRequest: (request, init) => this.beforeRequest(request, init),
    };
    this.timers = sim.scheduler.timersFor(this.client.owner);
    this.clock = { now: () => EPOCH_MS + sim.scheduler.now + skew };
    this.fetch = sim.network.fetchFor(this.client);
    // Which blind store a request carries: part text → tag.
    this.tagOfPart = new Map();
    this.tag = null;
    const { cipher } = sim;
    this.store = sim.page.createRecordStore({
      nodes: sim.nodes.list,
      getToken: () => TOKEN,
      getFetch: () => this.fetch,
      log: quietLog,
      timers: this.timers,
      clock: this.clock,
      random: () => sim.random.next(),
      cipher: {
        decrypt: cipher.decrypt,
        // The packet's parts are the ones the store will send (it makes
        // the packet in the same turn): they carry the tag of this save.
        encrypt: (key, text, fixedIv) => {
          const packet = cipher.encrypt(key, text, fixedIv);
          if (this.tag) {
            const timestamp = fixedIv === undefined ? this.clock.now() : 0;
            const packetText = JSON.stringify({ timestamp, ...packet });
            for (const d of sim.page.splitPacket(packetText)) this.tagOfPart.set(d, this.tag);
          }
          return packet;
        },
      },
    });
    if (sim.detailed) this.#traceRecords();
    this.pending = []; // ledger entries not acknowledged yet
    this.reloadDue = false;
  }

  // Every record stored and read, in the trace.
  #traceRecords() {
    const { sim } = this;
    const { save } = this.store;
    this.store.save = (recordId, value, key, options) => {
      this.trace(`stores ${describeRecord(sim, recordId, value)}`);
      return save(recordId, value, key, options);
    };
    for (const name of ['load', 'loadSettled']) {
      const load = this.store[name];
      this.store[name] = async (recordId, key, options) => {
        const outcome = await load(recordId, key, options);
        const { value, status, unchanged } = outcome;
        const found = value === undefined ? '' : ` ${describeRecord(sim, recordId, value)}`;
        const memory = this.room ? ` (memory: ${describeRecord(sim, 'head', this.room.data)})` : '';
        this.trace(`read ${status}${unchanged ? ' (unchanged)' : ''}${found}${memory}`);
        return outcome;
      };
    }
  }

  get alive() {
    return this.client.owner.alive;
  }

  trace(text) {
    this.sim.trace(`${this.name}: ${text}`);
  }

  beforeRequest(request, init) {
    if (!this.tag || !request.storing) return;
    try {
      const d = JSON.parse(init.body).parts?.[0]?.d;
      request.tag = this.tagOfPart.get(d);
    } catch {
      // not a body of this member's stores
    }
  }

  newMessage(text) {
    const now = this.clock.now();
    return {
      id: now,
      nonce: this.sim.random.uuid(),
      handle: this.handle,
      text,
      timestamp: new Date(now).toISOString(),
      reactions: {},
    };
  }

  // Acknowledges the entries made before `count` of them.
  acknowledge(count) {
    const entries = this.pending.slice(0, count).filter((entry) => entry.ackedAt === null);
    if (entries.length) this.trace(`told ${entries.length} change(s) are saved`);
    this.sim.ledger.acknowledge(entries);
  }

  stop() {
    this.sim.network.stopClient(this.client);
  }
}

export class OursMember extends Member {
  kind = 'ours';

  constructor(sim, options) {
    super(sim, options);
    const { page } = sim;
    this.room = new page.Room({
      chatId: sim.chatId,
      store: this.store,
      clock: this.clock,
      timers: this.timers,
      random: () => sim.random.next(),
      uuid: () => sim.random.uuid(),
      log: quietLog,
      hashing: sim.hashing,
      bounds: sim.bounds,
    });
    // Every save, also the room's own retries and saves after a merge: once
    // one resolves {ok: true}, what was done before it was called is saved.
    const save = this.room.save.bind(this.room);
    this.room.save = () => {
      const count = this.pending.length;
      const saving = save();
      saving.then((result) => {
        if (result.ok) this.acknowledge(count);
      });
      return saving;
    };
    this.opened = null;
    this.crashBetweenPageAndHead = null; // null, or whether a page store was seen
  }

  open() {
    this.opened ??= (async () => {
      const outcome = await this.store.load(this.sim.chatId, this.sim.keys.encKey, {
        recover: true,
      });
      this.trace(`opens from ${outcome.status}${outcome.recovered ? ' (an earlier version)' : ''}`);
      if (outcome.status === this.sim.page.LoadStatus.DECRYPT_FAILED) {
        // The page shows the failure; the user tries again (not once the
        // room settles: then it stays unreadable).
        this.opened = null;
        if (!this.sim.settling) this.timers.setTimeout(() => this.open(), 2000);
        return false;
      }
      await this.room.open(this.sim.keys, outcome);
      this.isOpen = true;
      return true;
    })();
    return this.opened;
  }

  // The operations a user does, at the times the schedule says.
  act(kind) {
    if (!this.isOpen) return this.trace(`${kind} skipped: not open`);
    const { room, sim } = this;
    const { page, ledger } = sim;
    const shown = () => room.timeline().messages;
    switch (kind) {
      case 'send': {
        const message = this.newMessage(`${this.name} ${++sim.sentCount}`);
        this.pending.push(ledger.sent(page.messageKey(message), message.text, this));
        this.trace(`sends ${message.text}`);
        room.append(message);
        room.save();
        return;
      }
      case 'react': {
        const messages = shown();
        if (!messages.length) return;
        const message = sim.random.pick(messages);
        const emoji = sim.random.pick(EMOJI);
        const list = message.reactions?.[emoji];
        const present = !(Array.isArray(list) && list.includes(this.handle));
        if (!room.toggleReaction(page.messageTarget(message), emoji, this.handle))
          return sim.fail(`${this.name}: a shown message could not be reacted to`);
        const key = page.messageKey(message);
        this.pending.push(ledger.reacted(key, emoji, this.handle, present));
        this.trace(`${present ? 'adds' : 'takes back'} ${emoji} on ${message.text}`);
        room.save();
        return;
      }
      case 'delete': {
        const messages = shown();
        if (!messages.length) return;
        const message = sim.random.pick(messages);
        if (!room.deleteMessage(page.messageTarget(message)))
          return sim.fail(`${this.name}: a shown message could not be deleted`);
        this.pending.push(ledger.deleted(page.messageKey(message)));
        this.trace(`deletes ${message.text}`);
        room.save();
        return;
      }
      case 'loadOlder':
        if (room.history.loadingOlder || !room.timeline().hasOlder) return;
        this.trace('reads an older page');
        return room.loadOlder();
      case 'reload':
        return room.reload();
      case 'crashBetween':
        // The next head store that follows a page store is never sent.
        this.crashBetweenPageAndHead = false;
        return this.act('send');
      default:
        throw new Error(`no operation ${kind}`);
    }
  }

  onAnnounce() {
    if (this.isOpen) return this.room.reload();
  }

  beforeRequest(request, init) {
    if (this.crashBetweenPageAndHead === null || !request.storing) return;
    if (request.recordId.startsWith('p.')) this.crashBetweenPageAndHead = true;
    else if (this.crashBetweenPageAndHead)
      this.sim.crash(this, 'between a page store and the head');
  }

  // Reloads and saves (settling the room at the end of a run).
  async settle() {
    this.trace('settles: opens');
    if (!(await this.open())) return;
    this.trace('settles: reloads');
    await this.room.reload();
    this.trace('settles: saves');
    await this.room.save();
    this.trace('settled');
  }

  get busy() {
    return this.room.hasUnsavedChanges;
  }

  stop() {
    this.room.dispose();
    super.stop();
  }
}

// The client of the release before pages, as far as the stored data goes:
// js/rooms.js as it was, with sends only.
export class TodayMember extends Member {
  kind = 'today';

  constructor(sim, options) {
    super(sim, options);
    const { page } = sim;
    this.local = page.newRoomRecord(this.clock.now());
    this.knownPacket = undefined;
    this.unsaved = new Map(); // key → sequence number
    this.seq = 0;
    this.touched = false;
    this.keyConfirmed = false;
    this.dirty = false;
    this.saving = null;
    this.failures = 0;
    this.timer = null;
    this.opened = null;
  }

  get page() {
    return this.sim.page;
  }

  open() {
    this.opened ??= (async () => {
      const outcome = await this.store.load(this.sim.chatId, this.sim.keys.encKey, {
        recover: true,
      });
      this.trace(`opens from ${outcome.status}${outcome.recovered ? ' (an earlier version)' : ''}`);
      if (outcome.status === this.page.LoadStatus.VALUE) {
        this.keyConfirmed = true;
        if (!this.touched && this.page.isWritableRoomRecord(outcome.value)) {
          this.local = this.page.roomRecordForMemory(outcome.value, this.clock.now());
          this.knownPacket = outcome.packetText;
        }
      }
      this.isOpen = true;
      return true;
    })();
    return this.opened;
  }

  act(kind) {
    if (!this.isOpen) return this.trace(`${kind} skipped: not open`);
    if (kind === 'reload') return this.reload();
    const message = this.newMessage(`${this.name} ${++this.sim.sentCount}`);
    const key = this.page.messageKey(message);
    this.pending.push(this.sim.ledger.sent(key, message.text, this));
    this.trace(`sends ${message.text}`);
    this.unsaved.set(key, ++this.seq);
    this.touched = true;
    this.local.messages.push(message);
    this.local.lastActive = this.clock.now();
    this.save();
  }

  #read() {
    return this.store.loadSettled(this.sim.chatId, this.sim.keys.encKey, {
      knownPacket: this.knownPacket,
    });
  }

  #merge(value) {
    return this.page.mergeRoomRecords(value, this.local, new Map(), new Set(this.unsaved.keys()));
  }

  #isMixed(outcome) {
    return outcome.status === this.page.LoadStatus.DECRYPT_FAILED && this.keyConfirmed;
  }

  #usable(outcome) {
    return (
      outcome.status === this.page.LoadStatus.VALUE &&
      !outcome.unchanged &&
      this.page.isWritableRoomRecord(outcome.value)
    );
  }

  async reload() {
    const outcome = await this.#read();
    if (this.#isMixed(outcome) && this.timer === null && !this.busy)
      this.#setTimer(() => this.#check(), VERIFY_MS);
    if (!this.#usable(outcome)) return false;
    const merge = this.#merge(outcome.value);
    if (!merge.messagesChanged) return false;
    this.#takeIn(outcome, merge);
    return true;
  }

  onAnnounce() {
    if (this.isOpen) return this.reload();
  }

  #takeIn(outcome, merge) {
    this.local = merge.record;
    this.knownPacket = outcome.packetText;
    if (merge.addsToStored) this.save();
  }

  save() {
    this.dirty = true;
    this.#clearTimer();
    this.saving ??= this.#runSaves();
    return this.saving;
  }

  get busy() {
    return this.dirty || this.saving !== null;
  }

  async #runSaves() {
    let result = { ok: true };
    try {
      while (this.dirty) {
        this.dirty = false;
        result = await this.#saveRound();
        if (!result.ok) {
          this.dirty = true;
          break;
        }
      }
    } finally {
      this.saving = null;
    }
    if (result.ok) {
      this.failures = 0;
      this.#setTimer(() => this.#check(), VERIFY_MS * (0.8 + this.sim.random.next() * 0.4));
    } else {
      this.failures += 1;
      const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (this.failures - 1));
      this.#setTimer(() => this.save(), delay);
    }
    return result;
  }

  async #saveRound() {
    const { LoadStatus } = this.page;
    const readAt = this.sim.scheduler.now;
    const outcome = await this.#read();
    if (outcome.status === LoadStatus.VALUE && !outcome.unchanged) {
      if (!this.page.isWritableRoomRecord(outcome.value)) return { ok: false };
      const merge = this.#merge(outcome.value);
      this.local = merge.record;
      this.knownPacket = outcome.packetText;
      if (!merge.addsToStored) {
        this.#saved(this.seq);
        return { ok: true };
      }
    } else if (
      !this.#isMixed(outcome) &&
      outcome.status !== LoadStatus.VALUE &&
      outcome.status !== LoadStatus.ABSENT
    ) {
      return { ok: false };
    }
    const seq = this.seq;
    const count = this.pending.length;
    this.tag = { kind: this.kind, readAt };
    const result = await this.store.save(this.sim.chatId, this.local, this.sim.keys.encKey);
    if (result.ok) {
      this.keyConfirmed = true;
      this.knownPacket = result.packetText;
      this.#saved(seq, count);
    }
    return result;
  }

  #saved(seq, count = this.pending.length) {
    for (const [key, at] of this.unsaved) if (at <= seq) this.unsaved.delete(key);
    this.acknowledge(count);
  }

  async #check() {
    if (this.busy) return;
    const outcome = await this.#read();
    if (this.busy) return;
    if (this.#isMixed(outcome)) return void this.save();
    if (!this.#usable(outcome)) return;
    this.#takeIn(outcome, this.#merge(outcome.value));
  }

  #setTimer(action, ms) {
    this.#clearTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      action();
    }, ms);
  }

  #clearTimer() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  async settle() {
    this.trace('settles');
    await this.open();
    await this.reload();
    await this.save();
    this.trace('settled');
  }
}

// A client that merges nothing: last writer wins.
export class PlainMember extends Member {
  kind = 'plain';

  constructor(sim, options) {
    super(sim, options);
    this.copy = null;
    this.readAt = 0;
    this.saving = false;
  }

  open() {
    return this.load();
  }

  async load() {
    const readAt = this.sim.scheduler.now;
    const outcome = await this.store.load(this.sim.chatId, this.sim.keys.encKey);
    const { LoadStatus } = this.sim.page;
    if (outcome.status === LoadStatus.VALUE && this.sim.page.isPlainObject(outcome.value)) {
      this.copy = outcome.value;
    } else if (outcome.status === LoadStatus.ABSENT) {
      this.copy = { messages: [], lastActive: this.clock.now() };
    } else {
      return this.trace(`load found ${outcome.status}`);
    }
    this.readAt = readAt;
    this.trace(`holds the head read at ${readAt}`);
  }

  async act(kind) {
    if (kind === 'reload') return this.load();
    if (this.saving) return;
    if (!this.copy) await this.load();
    if (!this.copy) return;
    const message = this.newMessage(`${this.name} ${++this.sim.sentCount}`);
    this.pending.push(this.sim.ledger.sent(this.sim.page.messageKey(message), message.text, this));
    this.trace(`sends ${message.text} on the head read at ${this.readAt}`);
    const messages = Array.isArray(this.copy.messages) ? this.copy.messages : [];
    this.copy = { ...this.copy, messages: [...messages, message], lastActive: this.clock.now() };
    const count = this.pending.length;
    this.tag = { kind: this.kind, readAt: this.readAt };
    this.saving = true;
    const result = await this.store.save(this.sim.chatId, this.copy, this.sim.keys.encKey);
    this.saving = false;
    if (result.ok) this.acknowledge(count);
  }

  onAnnounce() {
    if (this.sim.random.chance(0.3)) return this.load();
  }

  get busy() {
    return this.saving;
  }
}

export const MEMBER_KINDS = { ours: OursMember, today: TodayMember, plain: PlainMember };
