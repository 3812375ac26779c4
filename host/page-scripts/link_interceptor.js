// Placed into every page of the main window: a click on a link with target
// "_blank" to a web, mail or telephone address is handed to the host, which
// opens it with the system's default handler; the web view stays where it is.
(() => {
  const bridge = window.__VONDREL_BRIDGE__;
  if (!bridge) return;
  const OPENABLE = /^(https?:\/\/|mailto:|tel:)/;

  function onClick(event) {
    let node = event.target;
    while (node && !(node instanceof Element)) node = node.parentNode;
    for (let element = node; element; element = element.parentElement) {
      if (!element.matches('a')) continue;
      // Only the nearest link counts.
      const href = typeof element.href === 'string' ? element.href : '';
      if (href && OPENABLE.test(href) && element.target === '_blank') {
        bridge.invoke('opener:open', { path: href });
        event.preventDefault();
      }
      return;
    }
  }

  function install() {
    document.body?.addEventListener('click', onClick);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') install();
  else window.addEventListener('DOMContentLoaded', install, true);
})();
