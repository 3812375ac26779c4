// Looking elements up by id, and showing and hiding overlays and dialogs.

export const byId = (id) => document.getElementById(id);

// Overlays, dialogs and the chat app are shown as flex boxes.
export function show(id) {
  byId(id).style.display = 'flex';
}

export function hide(id) {
  byId(id).style.display = 'none';
}

export function isShown(id) {
  return getComputedStyle(byId(id)).display !== 'none';
}

// Resolves once the browser has had the chance to paint, so a status text
// set just before a long synchronous step is on screen while it runs.
export function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}
