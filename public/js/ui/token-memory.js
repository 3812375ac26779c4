// The access token remembered on this computer, inside the desktop program
// only: its host keeps the token in the desktop's secret store when the user
// chooses "Remember on this computer" on the token card, gives it back at the
// next start, and removes it when the user chooses "Forget access token" in
// the chat menu. `tokens` is the host's `desktopHost.token`; each of its
// calls rejects with a plain text when the secret store cannot be reached.
import { byId, show, hide } from './dom.js';
import { logToUI } from './status.js';
import { debugConsole } from './debug-channel.js';
import { askForToken, markConnected } from './start-screen.js';
import { MIN_MANUAL_TOKEN_LENGTH } from '../session.js';

const REMEMBER_CHOICE = 'remember-token-choice';
const REMEMBER_INPUT = 'remember-token-input';
const FORGET_ITEM = 'forget-token-btn';

// A remembered token is taken only as the token card would take it.
function acceptable(token) {
  return typeof token === 'string' && token.length >= MIN_MANUAL_TOKEN_LENGTH;
}

// The chat menu offers to forget the token while one is remembered.
function offerForgetting(remembered) {
  byId(FORGET_ITEM).style.display = remembered ? '' : 'none';
}

async function remember(tokens, token) {
  try {
    await tokens.remember(token);
    offerForgetting(true);
  } catch (error) {
    logToUI(`Token not remembered: ${error}`, true);
  }
}

// Wires the chat menu's "Forget access token". The session keeps its token;
// the next start asks for one again.
function wireForgetting(tokens) {
  const item = byId(FORGET_ITEM);
  item.addEventListener('click', async () => {
    byId('menu-dropdown').classList.remove('show');
    byId('burger-btn').setAttribute('aria-expanded', 'false');
    item.disabled = true;
    try {
      await tokens.forget();
      offerForgetting(false);
    } catch (error) {
      logToUI(`Token not forgotten: ${error}`, true);
    } finally {
      item.disabled = false;
    }
  });
}

// The start without a token in the address: the remembered token when the
// host keeps one, taken as if it had been entered on the token card (the
// unlock card shows, "Connected"); otherwise the token card, with the choice
// to remember what is entered. Neither card shows while the host is asked;
// a secret store that cannot be reached leads to the token card.
// `onToken(token)` takes the token into the session.
export async function recallOrAskForToken(tokens, onToken) {
  wireForgetting(tokens);
  hide('unlock-container');
  let recalled = null;
  try {
    recalled = await tokens.recall();
  } catch (error) {
    debugConsole.warn('Token Memory:', String(error));
  }
  if (acceptable(recalled)) {
    onToken(recalled);
    offerForgetting(true);
    show('unlock-container');
    markConnected();
    return;
  }
  show(REMEMBER_CHOICE);
  askForToken((token) => {
    onToken(token);
    if (byId(REMEMBER_INPUT).checked) remember(tokens, token);
  });
}
