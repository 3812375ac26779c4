// The page's layers: the dialogs, the message options bar and the chat
// switcher, each a full-window overlay shown over everything else. A layer
// takes the focus when it opens, keeps Tab inside itself while it is open,
// and gives the focus back to where it came from when it closes.
import { byId, show, hide, isShown } from './dom.js';

// Topmost first: the order in which Escape closes them when several are
// open (the delete dialog opens over the chat menu's choice, the switcher
// over anything).
const LAYERS = [
  'chat-switcher',
  'delete-modal',
  'create-modal',
  'join-modal',
  'message-options-modal',
];

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// Where the focus goes back to when a layer closes: an element, or a
// function that focuses something and returns false when it could not.
const returns = new Map();

export function isVisible(element) {
  return Boolean(element?.isConnected && element.getClientRects().length > 0);
}

// The elements inside `container` that Tab reaches, in document order.
export function tabbableIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter(
    (element) => !element.disabled && element.tabIndex >= 0 && isVisible(element),
  );
}

// The id of the topmost open layer, or null.
export function topLayer() {
  return LAYERS.find((id) => isShown(id)) ?? null;
}

// Gives the focus back to `target` (see `returns`); when that cannot take
// it, to the message field if the chat is on screen.
export function focusBack(target) {
  if (typeof target === 'function') {
    if (target() !== false) return;
  } else if (isVisible(target)) {
    target.focus();
    return;
  }
  const field = byId('message-input');
  if (isVisible(field)) field.focus();
}

// Shows layer `id` and focuses `focus` (default: its first tabbable
// element). `returnTo` is where the focus goes when it closes (default:
// what holds the focus now); a layer opened again keeps its first one.
export function openLayer(id, { returnTo = document.activeElement, focus = null } = {}) {
  if (!isShown(id)) returns.set(id, returnTo);
  show(id);
  (focus ?? tabbableIn(byId(id))[0])?.focus();
}

// Hides layer `id`; the focus goes back where it came from unless
// `restore` is false. Resolves to where it would have gone.
export function closeLayer(id, { restore = true } = {}) {
  const wasShown = isShown(id);
  hide(id);
  const back = returns.get(id);
  returns.delete(id);
  if (restore && wasShown) focusBack(back);
  return back;
}

// Tab and Shift+Tab go round the elements of the topmost layer.
export function keepTabInside(event) {
  const id = topLayer();
  if (!id) return;
  const inside = tabbableIn(byId(id));
  if (inside.length === 0) {
    event.preventDefault();
    return;
  }
  const at = inside.indexOf(document.activeElement);
  let next;
  if (event.shiftKey) next = at <= 0 ? inside.length - 1 : at - 1;
  else next = at < 0 || at === inside.length - 1 ? 0 : at + 1;
  event.preventDefault();
  inside[next].focus();
}

// A focus that lands outside the topmost layer (a Tab the page did not
// see, a click on the page under it, a script) is taken back into it: to
// its last element when it left from its first (a Shift+Tab), else to its
// first.
export function holdFocusInside(event) {
  const id = topLayer();
  if (!id) return;
  const layer = byId(id);
  if (layer.contains(event.target)) return;
  const inside = tabbableIn(layer);
  const back = event.relatedTarget === inside[0] && inside.length > 1;
  (back ? inside[inside.length - 1] : inside[0])?.focus();
}
