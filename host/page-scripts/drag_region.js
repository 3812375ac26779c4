// Placed into every page of the main window: a primary-button press on an
// element that itself bears data-drag-region (any value but "false") moves
// the window; a double press toggles maximisation. The host fills in the
// name of the system it runs on.
(() => {
  const bridge = window.__VONDREL_BRIDGE__;
  if (!bridge) return;
  const SYSTEM = '@SYSTEM_NAME@';
  const label = bridge.windowLabel;
  const ask = (operation) => bridge.invoke(operation, { label }).catch(() => {});

  function isDragRegion(target) {
    const value = target instanceof Element ? target.getAttribute('data-drag-region') : null;
    return value !== null && value !== 'false';
  }

  let macDoublePress = null; // client coordinates of the last double press

  document.addEventListener('mousedown', (event) => {
    if (!isDragRegion(event.target) || event.button !== 0) return;
    if (event.detail !== 1 && event.detail !== 2) return;
    if (SYSTEM === 'macos' && event.detail === 2) {
      macDoublePress = { x: event.clientX, y: event.clientY };
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    ask(event.detail === 2 ? 'window:toggle_maximize' : 'window:start_dragging');
  });

  if (SYSTEM === 'macos') {
    document.addEventListener('mouseup', (event) => {
      if (!isDragRegion(event.target) || event.button !== 0 || event.detail !== 2) return;
      if (macDoublePress?.x === event.clientX && macDoublePress?.y === event.clientY) {
        ask('window:toggle_maximize');
      }
    });
  }
})();
