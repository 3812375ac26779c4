// The room's inactivity countdown: how much of the allowance since the
// room's last activity is left. A display only; nothing happens when it ends.

// The reference time: the record's `lastActive`, else its last message's
// `timestamp`, else `now`.
function referenceTime(record, now) {
  const lastActive = record?.lastActive;
  if (typeof lastActive === 'number' && lastActive !== 0 && Number.isFinite(lastActive))
    return lastActive;
  const messages = Array.isArray(record?.messages) ? record.messages : [];
  if (messages.length > 0) {
    const last = messages[messages.length - 1];
    const time = Date.parse(last?.timestamp);
    if (!Number.isNaN(time)) return time;
  }
  return now;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// {text, critical} for the countdown of `record` at `now`.
export function countdownState(record, now, limitMs) {
  const remaining = limitMs - (now - referenceTime(record, now));
  if (remaining <= 0) return { text: 'EXPIRED', critical: true };
  const minutes = Math.floor(remaining / 60000);
  const seconds = Math.floor((remaining % 60000) / 1000);
  return { text: `${twoDigits(minutes)}:${twoDigits(seconds)}`, critical: minutes < 5 };
}

// A one-second countdown. `getRecord()`: the open room's record; `show(state)`:
// draws it; `clock.now()`, `timers` (setInterval/clearInterval) can be replaced.
export class Countdown {
  constructor({ getRecord, show, limitMs, clock = Date, timers = globalThis }) {
    this.getRecord = getRecord;
    this.show = show;
    this.limitMs = limitMs;
    this.clock = clock;
    this.timers = timers;
    this.interval = null;
  }

  // Starts (or restarts) the ticks and draws once at once.
  start() {
    this.stop();
    this.interval = this.timers.setInterval(() => this.update(), 1000);
    this.update();
    return this.interval;
  }

  update() {
    this.show(countdownState(this.getRecord(), this.clock.now(), this.limitMs));
  }

  stop() {
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.interval = null;
  }
}
