// The start: what the address brings (an access token, an invitation), the
// token card, and the connection line.
import { byId, show, hide } from './dom.js';
import { manualToken, tokenAfterMarker } from '../session.js';

// Reads the start address once: {token, joinId}, each null when absent. A
// token is taken out of the address at once. The invitation is read first,
// so an address carrying both keeps the invitation.
export function readStartAddress() {
  const joinId = new URLSearchParams(location.search).get('join');
  let token = null;
  if (location.hash.includes('token=')) {
    token = tokenAfterMarker(location.hash);
    history.replaceState(null, '', location.pathname);
  }
  return { token, joinId };
}

// The unlock card has its token: its password field takes the focus.
export function markConnected() {
  byId('connection-status').textContent = 'Connected';
  byId('master-password').focus();
}

// Pre-fills the join dialog's id field with an invitation.
export function prefillJoin(chatId) {
  byId('join-id-input').value = chatId;
}

// Shows the token card in place of the unlock card; `onToken(token)` gets a
// pasted token long enough to be one, and the unlock card comes back.
export function askForToken(onToken) {
  hide('unlock-container');
  show('login-modal');
  byId('manual-token-input').focus();
  byId('manual-login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = manualToken(byId('manual-token-input').value);
    if (token === null) return;
    onToken(token);
    hide('login-modal');
    show('unlock-container');
    markConnected();
  });
}
