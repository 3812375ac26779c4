// The program's start screen as its page shows it: the token card or the
// unlock card, and what the page offers about a token remembered on this
// computer. For the tests of the remembered token.

import { waitFor } from '../wait.mjs';

/** How long a start may take to decide between the two cards. */
const DECIDE_MS = 30000;

/**
 * Waits until the page of `session` (testkit's Session) shows exactly one
 * of the token card and the unlock card, and returns what it shows:
 * {tokenCard, unlockCard, connection (the connection line),
 *  rememberChoice (shown on the token card; null without it),
 *  rememberChecked}.
 */
export function startScreen(session, timeoutMs = DECIDE_MS) {
  const shown = async (selector) => (await session.findElement(selector)).isDisplayed();
  return waitFor(
    async () => {
      const tokenCard = await shown('#login-modal');
      const unlockCard = await shown('#unlock-container');
      if (tokenCard === unlockCard) return null; // not decided yet
      return {
        tokenCard,
        unlockCard,
        connection: await session.executeScript(
          "return document.getElementById('connection-status').textContent",
        ),
        rememberChoice: tokenCard ? await shown('#remember-token-choice') : null,
        rememberChecked: await session.executeScript(
          "return document.getElementById('remember-token-input').checked",
        ),
      };
    },
    { what: 'the token card or the unlock card', timeoutMs },
  );
}

/** The token card inside the program: it offers to remember the token, unchecked. */
export const TOKEN_CARD = Object.freeze({
  tokenCard: true,
  unlockCard: false,
  connection: 'Connecting...',
  rememberChoice: true,
  rememberChecked: false,
});

/** The unlock card with a token taken. */
export const UNLOCK_CARD = Object.freeze({
  tokenCard: false,
  unlockCard: true,
  connection: 'Connected',
  rememberChoice: null,
  rememberChecked: false,
});

/** Whether the chat menu of `session`'s page offers "Forget access token". */
export function forgetOffered(session) {
  return session.executeScript(
    "return document.getElementById('forget-token-btn').style.display !== 'none'",
  );
}
