// A client connection driven by hand, for what an HTTP client library will
// not do: stay idle, send a header or a body byte by byte, send several
// requests on one connection, or come from a source address of its own
// (any 127.x.y.z: Linux routes all of 127/8 to the loopback interface).
//
//   const connection = await RawConnection.open(node.port, { localAddress: '127.0.0.2' });
//   connection.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
//   const answer = await connection.nextAnswer();   // { status, headers, body }
//   connection.destroy();

import net from 'node:net';

import { waitFor } from '../../../testkit/wait.mjs';

const WAIT_TIMEOUT_MS = 10000;

export class RawConnection {
  /** Connects to 127.0.0.1:`port`; resolves once connected. */
  static open(port, { localAddress } = {}) {
    return new Promise((resolve, reject) => {
      const connection = new RawConnection();
      const socket = net.connect({ port, host: '127.0.0.1', localAddress });
      connection.socket = socket;
      socket.on('data', (chunk) => {
        connection.received = Buffer.concat([connection.received, chunk]);
      });
      socket.on('close', () => {
        connection.closed = true;
      });
      socket.on('error', (error) => {
        connection.error = error;
        reject(error);
      });
      socket.on('connect', () => resolve(connection));
    });
  }

  /** Everything the node has sent so far. */
  received = Buffer.alloc(0);
  /** True once the connection is closed (by either side). */
  closed = false;
  /** The socket error, if there was one (a reset, say). */
  error = null;
  #answered = 0; // bytes of `received` taken by nextAnswer()

  write(text) {
    this.socket.write(text);
  }

  /** Closes the connection from our side. */
  destroy() {
    this.socket.destroy();
  }

  /** Waits (bounded) until the node has closed the connection. */
  async waitForClose({ timeoutMs = WAIT_TIMEOUT_MS } = {}) {
    await this.#waitUntil(() => this.closed, timeoutMs, 'the connection to close');
  }

  /**
   * Waits (bounded) for the next complete answer (with a Content-Length
   * body) after those already taken; resolves to { status, headers, body }
   * with lower-case header names, or null when the connection closed first.
   */
  async nextAnswer({ timeoutMs = WAIT_TIMEOUT_MS } = {}) {
    let answer = null;
    await this.#waitUntil(
      () => (answer = this.#parseAnswer()) !== null || this.closed,
      timeoutMs,
      'an answer',
    );
    return answer ?? this.#parseAnswer();
  }

  #parseAnswer() {
    const text = this.received.subarray(this.#answered).toString('latin1');
    const end = text.indexOf('\r\n\r\n');
    if (end < 0) return null;
    const [statusLine, ...lines] = text.slice(0, end).split('\r\n');
    const match = /^HTTP\/1\.[01] (\d{3})/.exec(statusLine);
    if (!match) throw new Error(`not an HTTP answer: ${JSON.stringify(text.slice(0, 80))}`);
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const length = Number(headers['content-length'] ?? 0);
    if (text.length < end + 4 + length) return null;
    this.#answered += end + 4 + length;
    return { status: Number(match[1]), headers, body: text.slice(end + 4, end + 4 + length) };
  }

  async #waitUntil(predicate, timeoutMs, what) {
    await waitFor(predicate, { timeoutMs, intervalMs: 10, what });
  }
}

/** Resolves after `ms`: lets a client pause between the pieces it sends. */
export function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
