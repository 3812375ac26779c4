// A free TCP port on the loopback interface: bind port 0, read the port the
// system chose, release it. Another process may take it before the caller
// binds it; a caller that must not lose that race retries.

import { createServer } from 'node:net';

/** A port that was free a moment ago on 127.0.0.1. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
