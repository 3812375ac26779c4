// Debug inspector: lists every entry posted on the debug channel, newest on top.
// Entries are built with textContent only, so logged markup is shown literally.
(function () {
  'use strict';

  const output = document.getElementById('output');
  const channel = new BroadcastChannel('vondrel_debug');

  // Records, lists and null as JSON; everything else in its ordinary text form.
  function formatValue(value) {
    if (typeof value !== 'object') return String(value);
    try {
      return JSON.stringify(value);
    } catch (e) {
      return String(value); // cyclic structures survive structured cloning
    }
  }

  function makeEntry(type, timestamp, values) {
    const entry = document.createElement('div');
    entry.className = 'log-entry';

    const time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = '[' + new Date(timestamp).toLocaleTimeString() + ']';

    const text = document.createElement('span');
    text.className = 'log-type-' + type;
    text.textContent = values.map(formatValue).join(' ');

    entry.append(time, text);
    return entry;
  }

  channel.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object' || !Array.isArray(message.data)) return;
    output.prepend(makeEntry(message.type, message.timestamp, message.data));
  });
})();
