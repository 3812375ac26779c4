// The status lines: the unlock card's message line and the chat's sync line.
import { byId } from './dom.js';
import { debugConsole } from './debug-channel.js';

// What both lines read while the keychain is unlocked, and after.
export const UNLOCK_STATUS = 'Decrypting...';

// Writes a status text on both lines and to the console; an error in the
// danger colour, which the next plain status takes away from the sync line.
export function logToUI(msg, isError = false) {
  const unlockMessage = byId('unlock-message');
  if (unlockMessage) {
    unlockMessage.textContent = msg;
    unlockMessage.style.color = isError ? 'var(--danger-color)' : 'var(--secondary-color)';
  }
  const syncStatus = byId('sync-status');
  if (syncStatus) {
    syncStatus.textContent = msg;
    if (isError) syncStatus.style.color = 'var(--danger-color)';
    else syncStatus.style.removeProperty('color');
  }
  if (isError) debugConsole.error('UI:', msg);
  else debugConsole.info('UI:', msg);
}

// The progress of a save: the text only, the line keeps its colour.
export function setSyncText(text) {
  const syncStatus = byId('sync-status');
  if (syncStatus) syncStatus.textContent = text;
}

// Replaces the unlock's status on the sync line with `text`; a save's or the
// keychain's report stays as it is.
export function replaceUnlockStatus(text) {
  const syncStatus = byId('sync-status');
  if (syncStatus?.textContent === UNLOCK_STATUS) syncStatus.textContent = text;
}
