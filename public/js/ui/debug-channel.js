// The page's log lines, written to the console and posted on the broadcast
// channel the inspector page listens to. Only what the page logs goes out:
// status texts, node errors, failed saves and decryptions, stream opens and
// ends — never a password, a key, a token or a message text.

const CHANNEL_NAME = 'vondrel_debug';
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL_NAME) : null;

// A value as the inspector shows it: an error as its name and message,
// anything that is not plain data as its text form.
function describe(value) {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (value === null || ['string', 'number', 'boolean'].includes(typeof value)) return value;
  try {
    return JSON.parse(JSON.stringify(value));
  } catch {
    return String(value);
  }
}

export function postDebug(type, values) {
  if (!channel) return;
  try {
    channel.postMessage({ type, timestamp: Date.now(), data: values.map(describe) });
  } catch {
    // a channel that cannot take a message loses that line only
  }
}

function logged(type) {
  return (...values) => {
    console[type](...values);
    postDebug(type, values);
  };
}

// A console whose lines also reach the inspector.
export const debugConsole = Object.freeze({
  log: logged('log'),
  info: logged('info'),
  warn: logged('warn'),
  error: logged('error'),
});
