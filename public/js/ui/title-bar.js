// The title bar's window buttons, wired only inside the desktop host.
import { byId } from './dom.js';

// Marks the platform on the body and attaches the three buttons to the
// host's window. Only the maximised query is awaited; the other requests
// are sent and left.
export function wireTitleBar(desktopHost, userAgent) {
  const platform = userAgent.includes('Macintosh') ? 'platform-mac' : 'platform-windows';
  document.body.classList.add(platform);
  const appWindow = desktopHost.window.current();
  byId('minimize-btn').addEventListener('click', () => {
    appWindow.minimize();
  });
  byId('maximize-btn').addEventListener('click', async () => {
    if (await appWindow.isMaximized()) appWindow.unmaximize();
    else appWindow.maximize();
  });
  byId('close-btn').addEventListener('click', () => {
    appWindow.close();
  });
}
