// A loopback server standing in for one storage node, for tests of what the
// client makes of a node that misbehaves.
import http from 'node:http';

// Starts the server: `answer(request, response)` decides what it does with
// each request (it may never answer: the connection is accepted and left
// waiting). Resolves to {url, close()}; `close()` also drops every
// connection still open.
export async function standInNode(answer = () => {}) {
  const sockets = new Set();
  const server = http.createServer((request, response) => {
    response.on('error', () => {});
    answer(request, response);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
