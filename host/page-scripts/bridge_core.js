// Placed into every page of the main window before the page's own scripts.
// The bridge core: the label of the window the page lives in. The call
// transport and its key are added beside it.
Object.defineProperty(window, "__VONDREL_BRIDGE__", {
  value: Object.freeze({ windowLabel: "main" }),
  enumerable: false,
  configurable: false,
  writable: false,
});
