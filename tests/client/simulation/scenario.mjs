// One seeded run of a room: members chosen by the seed do a few dozen
// things at random times while the network reorders, drops and hangs
// requests, nodes go down and members crash; then the room settles (every
// node up, no faults, every member reloads and saves until nothing changes,
// a fresh member reads every page and saves once) and what is stored is
// checked against what members were told was saved.
import { createHash } from 'node:crypto';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  FAULTS,
  Network,
  Nodes,
  Random,
  Scheduler,
  roomKeys,
  simCipher,
  simHashing,
} from './world.mjs';
import { Ledger, MEMBER_KINDS } from './members.mjs';

// Small, so that a few messages seal pages and pages get copied all the time.
export const BOUNDS = Object.freeze({
  high: 6,
  low: 2,
  highBytes: 1 << 20,
  lowBytes: 1 << 20,
  pageMessages: 3,
  pageBytes: 1 << 20,
});

const OPERATIONS_UNTIL_MS = 40_000;
const RUN_MS = 50_000;
const SETTLE_LIMIT_MS = 600_000;
// Head stores in one quiet spell of settling that mean members keep storing.
const SETTLE_STORES = 60;
const SETTLE_ROUNDS = 6;
const HANDLES = ['ann', 'bob', 'cy', 'dee'];
const MEMBER_MIX_WEIGHTS = { ours: 2, today: 1, plain: 1 };
export const MEMBER_MIX = Object.keys(MEMBER_MIX_WEIGHTS);
const OPERATIONS = {
  ours: { send: 6, react: 2, delete: 1, loadOlder: 1.5, reload: 1, crash: 0.6, crashBetween: 0.4 },
  today: { send: 4, reload: 1 },
  plain: { send: 3, reload: 1 },
};

// The page's modules the simulation uses, from the staged interface files.
export async function loadPage(www) {
  const modules = ['rooms.js', 'record-store.js', 'room-record.js', 'room-pages.js'];
  const load = (name) => import(pathToFileURL(path.join(www, 'js', name)).href);
  return Object.assign({}, ...(await Promise.all(modules.map(load))));
}

// Runs the seed. Resolves to {seed, failures, notes, stats, hash, lines};
// `detailed` traces every record stored and read; `kinds` limits the
// members besides the first (always one of this client's) to those kinds.
export async function simulate(page, seed, { detailed = false, kinds = MEMBER_MIX } = {}) {
  const sim = new Simulation(page, seed, { detailed, kinds });
  try {
    await sim.run();
  } catch (error) {
    sim.fail(`the run broke off: ${error?.stack ?? error}`);
  }
  return sim.result();
}

class Simulation {
  constructor(page, seed, { detailed, kinds }) {
    this.page = page;
    this.seed = seed;
    this.detailed = detailed;
    this.kinds = kinds;
    this.lines = [];
    this.scheduler = new Scheduler();
    this.trace = (text) => this.lines.push(`${this.scheduler.now} ${text}`);
    this.plan = new Random(seed, 1);
    this.random = new Random(seed, 2);
    const cryptoRandom = new Random(seed, 4);
    this.cipher = simCipher(cryptoRandom);
    this.hashing = simHashing;
    this.bounds = BOUNDS;
    this.keys = roomKeys(cryptoRandom);
    this.chatId = `sim-${seed}`;
    this.nodes = new Nodes();
    this.network = new Network({
      scheduler: this.scheduler,
      nodes: this.nodes,
      random: new Random(seed, 3),
      trace: this.trace,
    });
    this.network.onStored = (k, recordId, client, request) =>
      this.#stored(recordId, client, request);
    this.ledger = new Ledger(this.scheduler);
    this.seats = [];
    this.sentCount = 0;
    this.headStores = 0; // head stores nodes took
    this.failures = [];
    this.notes = [];
    this.stats = {
      crashes: 0,
      pages: 0,
      acked: 0,
      plainLost: 0,
      takenBackByBlindStores: 0,
      reactionsLost: 0,
    };
  }

  fail(text) {
    this.failures.push(text);
    this.trace(`FAILURE ${text}`);
  }

  // Runs a member's operation; one that throws is a failure.
  #run(member, what, promise) {
    Promise.resolve(promise).catch((error) =>
      this.fail(`${member.name} ${what} threw: ${error?.stack ?? error}`),
    );
  }

  #member(seat, name = `${seat.handle}${seat.generation++ || ''}`) {
    const Kind = MEMBER_KINDS[seat.kind];
    return new Kind(this, { name, handle: seat.handle, skew: seat.skew });
  }

  #seat(kind, handle) {
    const skew = this.plan.int(-5, 5) * 60_000 + this.plan.int(-30_000, 30_000);
    const seat = { kind, handle, skew, generation: 0, member: null };
    this.seats.push(seat);
    return seat;
  }

  #startAt(seat, ms) {
    this.scheduler.at(ms, () => {
      seat.member = this.#member(seat);
      this.trace(`${seat.member.name} (${seat.kind}, clock ${seat.skew} ms off) opens`);
      this.#run(seat.member, 'open', seat.member.open());
    });
  }

  #plan() {
    const { plan } = this;
    const faults = plan.weighted({ none: 1, calm: 3, rough: 3, harsh: 2 });
    this.network.faults = FAULTS[faults];
    const count = plan.int(2, 4);
    for (let i = 0; i < count; i++) {
      const mix = Object.fromEntries(this.kinds.map((kind) => [kind, MEMBER_MIX_WEIGHTS[kind]]));
      const kind = i === 0 ? 'ours' : plan.weighted(mix);
      this.#startAt(this.#seat(kind, HANDLES[i]), plan.int(0, 2000));
    }
    this.stats.kinds = this.seats.map((s) => s.kind).join('+');
    this.trace(`faults ${faults}, members ${this.stats.kinds}`);
    const operations = plan.int(10, 30);
    for (let i = 0; i < operations; i++) {
      const seat = plan.pick(this.seats);
      const op = plan.weighted(OPERATIONS[seat.kind]);
      this.scheduler.at(plan.int(500, OPERATIONS_UNTIL_MS), () => this.#operate(seat, op));
    }
    const downs = Number(plan.weighted({ 0: 2, 1: 2, 2: 1 }));
    for (let i = 0; i < downs; i++) {
      const k = plan.int(0, 2);
      const ms = plan.int(1000, 20_000);
      this.scheduler.at(plan.int(0, OPERATIONS_UNTIL_MS), () => this.network.nodeDown(k, ms));
    }
  }

  #operate(seat, op) {
    const member = seat.member;
    if (!member?.alive) return this.trace(`${seat.handle}: ${op} skipped: not running`);
    if (op === 'crash') return this.crash(member, 'at a random time');
    this.#run(member, op, member.act(op));
  }

  // Stops `member` at once; it may come back as a fresh member.
  crash(member, when) {
    if (!member.alive || this.settling) return;
    this.stats.crashes += 1;
    this.trace(`${member.name} crashes ${when}`);
    member.stop();
    const seat = this.seats.find((s) => s.member === member);
    if (seat && this.random.chance(0.7)) this.#startAt(seat, this.random.int(500, 15_000));
  }

  // A node took a store: stores without a version check are remembered,
  // and a head store is announced to some of the members.
  #stored(recordId, client, request) {
    if (request.tag) this.ledger.landed(request.tag);
    if (recordId !== this.chatId) return;
    this.headStores += 1;
    for (const member of this.#members()) {
      if (member.reloadDue) continue;
      if (!this.random.chance(member.client === client ? 0.1 : 0.35)) continue;
      member.reloadDue = true;
      member.timers.setTimeout(
        () => {
          member.reloadDue = false;
          this.#run(member, 'reload on an announcement', member.onAnnounce());
        },
        this.random.int(5, 800),
      );
    }
  }

  #members(kinds = ['ours', 'today', 'plain']) {
    const members = this.seats.map((s) => s.member);
    if (this.closer) members.push(this.closer);
    return members.filter((m) => m?.alive && kinds.includes(m.kind));
  }

  until(promise) {
    return this.scheduler.until(promise, SETTLE_LIMIT_MS);
  }

  async run() {
    this.#plan();
    await this.scheduler.runTo(RUN_MS);
    if (await this.#settle()) await this.#check();
  }

  // A store that sees every node at once, without faults; `missing`: a node
  // it cannot reach.
  #directStore(missing = -1) {
    const owner = { alive: true, timers: new Set() };
    return this.page.createRecordStore({
      nodes: this.nodes.list,
      getToken: () => 'sim-token',
      getFetch: () => this.network.directFetch(missing),
      log: { error() {}, warn() {} },
      timers: this.scheduler.timersFor(owner),
      cipher: this.cipher,
    });
  }

  async #storedHead() {
    return this.until(this.#directStore().load(this.chatId, this.keys.encKey));
  }

  async #settle() {
    this.trace('settling: every node up, no faults, no crashes');
    this.settling = true;
    this.network.faults = FAULTS.none;
    this.network.allUp();
    const members = () => this.#members(['ours', 'today']);
    let settled = false;
    for (let round = 0; round < SETTLE_ROUNDS && !settled; round++) {
      const before = JSON.stringify((await this.#storedHead()).value);
      for (const member of members()) await this.until(member.settle());
      if (!(await this.#quiesce())) break;
      const after = JSON.stringify((await this.#storedHead()).value);
      settled = before === after && members().every((m) => !m.busy);
    }
    if (!settled && !this.failures.length)
      this.fail(`the room did not settle in ${SETTLE_ROUNDS} rounds of reloads and saves`);
    if (this.failures.length) {
      const head = await this.#storedHead();
      if (head.status !== this.page.LoadStatus.VALUE)
        this.fail(`the stored head cannot be read: ${head.status}`);
      return false;
    }
    // The other clients leave; a fresh member reads every page and saves.
    for (const member of this.#members(['today', 'plain'])) member.stop();
    this.closer = this.#member({ kind: 'ours', handle: 'zed', skew: 0 }, 'closer');
    if (!(await this.#readAll(this.closer))) return false;
    const result = await this.until(this.closer.room.save());
    if (!result.ok) this.fail(`the closing member's save failed: ${result.error ?? ''}`);
    await this.until(this.closer.store.idle());
    for (const member of this.#members(['ours'])) await this.until(member.settle());
    return this.#quiesce();
  }

  // Lets every timer run out. A failure when members keep storing the head
  // or keep trying for the whole limit.
  async #quiesce() {
    const from = this.headStores;
    const end = await this.scheduler.quiesce(
      SETTLE_LIMIT_MS,
      () => this.headStores - from > SETTLE_STORES,
    );
    if (end === 'stopped')
      this.fail(`the members keep storing: ${SETTLE_STORES} head stores with all nodes up`);
    else if (end === 'timeout')
      this.fail(`the members still try after ${SETTLE_LIMIT_MS / 1000} s with all nodes up`);
    return end === 'idle';
  }

  // Opens `member` and reads every page it lists.
  async #readAll(member) {
    if (!(await this.until(member.open()))) {
      this.fail(`${member.name}: the room cannot be opened`);
      return false;
    }
    while (member.room.timeline().hasOlder) {
      if (!(await this.until(member.room.loadOlder()))) {
        this.fail(`${member.name}: an older page could not be read`);
        return false;
      }
    }
    return true;
  }

  async #check() {
    const { page, ledger } = this;
    const head = await this.#storedHead();
    if (head.status !== page.LoadStatus.VALUE)
      return this.fail(`the stored head cannot be read: ${head.status}`);
    // Every copy of every message in the head and the listed pages.
    const stored = new Map();
    const count = (messages, where) => {
      for (const message of Array.isArray(messages) ? messages : []) {
        const key = page.messageKey(message);
        if (!stored.has(key)) stored.set(key, []);
        stored.get(key).push({ where, message });
      }
    };
    count(head.value.messages, 'head');
    const entries = page.pageEntries(head.value);
    this.stats.pages = entries.length;
    for (const entry of entries) {
      // Read once without each node in turn.
      const ids = this.hashing.recordIds(this.keys.sigKey, entry.id, 3);
      const name = `page ${ids[0].slice(2, 8)}`;
      let messages = null;
      for (let k = 0; k < 3; k++) {
        const outcome = await this.until(this.#directStore(k).load(ids, this.keys.encKey));
        const found = page.pageMessages(outcome.value);
        if (found && this.hashing.identity(page.pageText(outcome.value)) === entry.id)
          messages = found;
        else this.fail(`listed ${name} cannot be read without node ${k + 1}: ${outcome.status}`);
      }
      if (messages) count(messages, name);
    }
    const reader = this.#member({ kind: 'ours', handle: 'reader', skew: 0 }, 'reader');
    if (!(await this.#readAll(reader))) return;
    const shown = new Map();
    for (const message of reader.room.timeline().messages) {
      const key = page.messageKey(message);
      if (!shown.has(key)) shown.set(key, []);
      shown.get(key).push(message);
    }

    const describe = (entry) =>
      `${entry.author}'s (${entry.kind}) message "${entry.text}" of ${entry.at} ms` +
      (entry.ackedAt === null ? '' : ` acknowledged at ${entry.ackedAt} ms`);
    // Whether a missing change is one that a blind store took back.
    const takenBack = (entry, what) => {
      const kinds = ledger.overwrittenBy(entry);
      if (!kinds.size) return false;
      this.stats.takenBackByBlindStores += 1;
      this.notes.push(`${what} taken back by a store of a ${[...kinds].join('/')} member`);
      return true;
    };
    for (const entry of ledger.messages.values()) {
      const copies = stored.get(entry.key) ?? [];
      const views = shown.get(entry.key) ?? [];
      if (copies.length > 1 || views.length > 1) {
        const places = copies.map((c) => c.where).join(', ');
        this.fail(
          `${describe(entry)} stored ${copies.length}× (${places}), shown ${views.length}×`,
        );
        continue;
      }
      if (copies.length !== views.length)
        this.fail(`${describe(entry)} stored ${copies.length}×, shown ${views.length}×`);
      if (entry.deleteTried || copies.length === 1) continue;
      if (entry.kind === 'ours' && entry.ackedAt !== null) {
        if (!takenBack(entry, describe(entry))) this.fail(`${describe(entry)} is missing`);
      } else if (entry.kind === 'today') {
        this.fail(`${describe(entry)} is missing`);
      } else if (entry.kind === 'plain' && entry.ackedAt !== null) {
        this.stats.plainLost += 1;
      }
    }
    for (const entry of ledger.messages.values())
      if (entry.kind === 'ours' && entry.ackedAt !== null && !entry.deleteTried)
        this.stats.acked += 1;

    for (const deletion of ledger.deletions) {
      if (deletion.ackedAt === null || !(stored.has(deletion.key) || shown.has(deletion.key)))
        continue;
      const text = ledger.messages.get(deletion.key)?.text;
      const what = `the deletion of "${text}" acknowledged at ${deletion.ackedAt} ms`;
      if (!takenBack(deletion, what)) this.fail(`${what} was undone`);
    }

    const latest = new Map();
    for (const decision of ledger.reactions)
      latest.set(`${decision.key} ${decision.emoji} ${decision.handle}`, decision);
    for (const decision of latest.values()) {
      const message = ledger.messages.get(decision.key);
      const copies = [...(stored.get(decision.key) ?? []).map((c) => c.message)];
      copies.push(...(shown.get(decision.key) ?? []));
      if (decision.ackedAt === null || message?.deleteTried || copies.length === 0) continue;
      for (const copy of copies) {
        const list = copy.reactions?.[decision.emoji];
        if ((Array.isArray(list) && list.includes(decision.handle)) === decision.present) continue;
        const what =
          `${decision.handle}'s ${decision.present ? '' : 'removal of '}${decision.emoji} on ` +
          `"${message?.text}" acknowledged at ${decision.ackedAt} ms`;
        // A member that seals a message from a copy older than a reaction
        // made on the head meanwhile writes the page without it; the member
        // that reacted makes it again on the page while it lives, but not
        // once it is gone. Counted and noted, not failed: what is held to
        // every run are the messages, the deletions and the pages.
        if (!takenBack(decision, what)) {
          this.stats.reactionsLost += 1;
          this.notes.push(`${what} is not what is stored`);
        }
        break;
      }
    }
  }

  result() {
    const hash = createHash('sha256').update(this.lines.join('\n')).digest('hex').slice(0, 16);
    return {
      seed: this.seed,
      failures: this.failures,
      notes: this.notes,
      stats: this.stats,
      hash,
      lines: this.lines,
    };
  }
}
