// The room's inactivity countdown at its edges, with a clock and interval
// timers the test moves by hand: what it shows for a record at a moment, and
// how its one-second ticks are started, replaced and stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LoadStatus, pageModule } from './support.mjs';

const { countdownState, Countdown } = await pageModule('countdown.js');
const { Room } = await pageModule('rooms.js');
const { INACTIVITY_LIMIT_MS } = await pageModule('config.js');

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const NOW = Date.UTC(2024, 0, 31, 9, 5, 0, 0);
const iso = (ms) => new Date(ms).toISOString();
const message = (timestamp, id = 1) => ({
  id,
  nonce: `n${id}`,
  handle: 'bob',
  text: 'hi',
  timestamp,
  reactions: {},
  signature: '00',
});
const shown = (record, now = NOW) => countdownState(record, now, INACTIVITY_LIMIT_MS);

// A clock and setInterval/clearInterval that only move when the test says.
class FakeTime {
  constructor(now) {
    this.time = now;
    this.intervals = new Map();
    this.nextId = 1;
  }

  now = () => this.time;

  setInterval = (fn, ms) => {
    const id = this.nextId++;
    this.intervals.set(id, { fn, ms, due: this.time + ms });
    return id;
  };

  clearInterval = (id) => {
    this.intervals.delete(id);
  };

  // Moves the clock on by `ms`, running every tick that falls due on the way.
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.intervals.values()]
        .filter((t) => t.due <= end)
        .sort((a, b) => a.due - b.due)[0];
      if (!due) break;
      this.time = due.due;
      due.due += due.ms;
      due.fn();
    }
    this.time = end;
  }
}

test('a room opened without a stored record counts down from the moment it was opened', () => {
  for (const status of [LoadStatus.ABSENT, LoadStatus.INCOMPLETE]) {
    const time = new FakeTime(NOW);
    const room = new Room({ chatId: 'c', store: {}, clock: time, timers: time });
    room.open({ encKey: null, sigKey: null }, { status });
    for (const [elapsed, text] of [
      [0, '30:00'],
      [1, '29:59'],
      [1000, '29:59'],
      [1001, '29:58'],
      [2000, '29:58'],
      [2001, '29:57'],
    ]) {
      assert.deepEqual(
        shown(room.data, NOW + elapsed),
        { text, critical: false },
        `${status}, ${elapsed} ms after opening`,
      );
    }
  }
});

test('the countdown at its edges: five minutes left, the last millisecond, expiry, a reference in the future', () => {
  const at = (remaining) => ({ messages: [], lastActive: NOW - (INACTIVITY_LIMIT_MS - remaining) });
  for (const [remaining, text, critical] of [
    [30 * MINUTE, '30:00', false],
    [29 * MINUTE + 59 * SECOND + 999, '29:59', false],
    [5 * MINUTE + 1, '05:00', false],
    [5 * MINUTE, '05:00', false],
    [5 * MINUTE - 1, '04:59', true],
    [4 * MINUTE + 59 * SECOND, '04:59', true],
    [10 * SECOND, '00:10', true],
    [SECOND + 1, '00:01', true],
    [SECOND, '00:01', true],
    [999, '00:00', true],
    [1, '00:00', true],
    [0, 'EXPIRED', true],
    [-1, 'EXPIRED', true],
    [-24 * 60 * MINUTE, 'EXPIRED', true],
    // lastActive ahead of the local clock: more than the whole allowance
    [30 * MINUTE + 1, '30:00', false],
    [31 * MINUTE, '31:00', false],
    [100 * MINUTE + 5 * SECOND, '100:05', false],
  ]) {
    assert.deepEqual(shown(at(remaining)), { text, critical }, `${remaining} ms left`);
  }
});

test('without lastActive the countdown counts from the last message, else from now', () => {
  const tenAgo = NOW - 10 * MINUTE;
  for (const [what, record, text] of [
    ['no lastActive', { messages: [message(iso(tenAgo))] }, '20:00'],
    ['lastActive zero', { messages: [message(iso(tenAgo))], lastActive: 0 }, '20:00'],
    ['lastActive null', { messages: [message(iso(tenAgo))], lastActive: null }, '20:00'],
    ['last message old enough', { messages: [message(iso(NOW - 45 * MINUTE))] }, 'EXPIRED'],
    [
      'the last element, not the newest',
      {
        messages: [message(iso(NOW - MINUTE), 1), message(iso(NOW - 12 * MINUTE - 30 * SECOND), 2)],
      },
      '17:30',
    ],
    [
      'lastActive before the messages',
      { messages: [message(iso(NOW - MINUTE))], lastActive: tenAgo },
      '20:00',
    ],
    ['unreadable timestamp', { messages: [message('not a date')] }, '30:00'],
    ['missing timestamp', { messages: [message(undefined)] }, '30:00'],
    [
      'unreadable last, readable earlier',
      { messages: [message(iso(tenAgo), 1), message('yesterday-ish', 2)] },
      '30:00',
    ],
    ['no messages', { messages: [] }, '30:00'],
    ['messages not a list', { messages: 'x' }, '30:00'],
    ['no record', null, '30:00'],
  ]) {
    const state = shown(record);
    assert.equal(state.text, text, what);
    assert.equal(state.critical, text === 'EXPIRED', `${what}: critical`);
  }
});

function countdownOn(time, getRecord) {
  const drawn = [];
  const countdown = new Countdown({
    getRecord,
    show: (state) => drawn.push(state.text),
    limitMs: INACTIVITY_LIMIT_MS,
    clock: time,
    timers: time,
  });
  return { countdown, drawn };
}

test('start draws at once and then once a second; a new lastActive shows at the next tick', () => {
  const time = new FakeTime(NOW);
  const record = { messages: [], lastActive: NOW - 2 * MINUTE };
  const { countdown, drawn } = countdownOn(time, () => record);
  countdown.start();
  assert.deepEqual(drawn, ['28:00'], 'drawn once at the start');
  time.advance(999);
  assert.deepEqual(drawn, ['28:00'], 'no tick before a second passed');
  time.advance(1);
  time.advance(2 * SECOND);
  assert.deepEqual(drawn, ['28:00', '27:59', '27:58', '27:57']);

  // The display follows the record it is given at each tick.
  record.lastActive = NOW - 31 * MINUTE;
  time.advance(SECOND);
  record.lastActive = time.now();
  time.advance(SECOND);
  assert.deepEqual(
    drawn.slice(-2),
    ['EXPIRED', '29:59'],
    'expired, then counting again after new activity',
  );
  countdown.stop();
});

test('starting again replaces the running ticks; stop ends them', () => {
  const time = new FakeTime(NOW);
  const { countdown, drawn } = countdownOn(time, () => ({ messages: [], lastActive: NOW }));
  countdown.start();
  time.advance(500);
  countdown.start();
  countdown.start();
  assert.equal(time.intervals.size, 1, 'one interval runs after three starts');
  assert.deepEqual(drawn, ['30:00', '29:59', '29:59'], 'each start draws once');
  time.advance(3 * SECOND);
  assert.deepEqual(
    drawn.slice(3),
    ['29:58', '29:57', '29:56'],
    'one draw per second, not one per start',
  );

  countdown.stop();
  assert.equal(time.intervals.size, 0, 'stop clears the interval');
  time.advance(5 * SECOND);
  assert.equal(drawn.length, 6, 'nothing drawn after stop');
  countdown.stop();
  countdown.start();
  assert.equal(time.intervals.size, 1, 'a stopped countdown starts again');
  assert.deepEqual(drawn.slice(6), ['29:51']);
  countdown.stop();
});
