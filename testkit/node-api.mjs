// HTTP for the node tests: single requests on their own connection, the
// node API's three calls, listen streams read as they arrive, and raw
// exchanges for requests an HTTP client would refuse to send.

import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

import { waitFor } from './wait.mjs';

const REQUEST_TIMEOUT_MS = 10000;

/**
 * Sends one request on a fresh connection. Resolves to
 * { status, headers, body: Buffer, text, json() }. `ca` makes it HTTPS with
 * that certificate as the only trusted one.
 */
export function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const client = url.startsWith('https:') ? https : http;
    const req = client.request(
      url,
      { method, headers, agent: false, ca, timeout: REQUEST_TIMEOUT_MS },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => {
          const buffer = Buffer.concat(chunks);
          const text = buffer.toString('utf8');
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: buffer,
            text,
            json: () => JSON.parse(text),
          });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/** The URL of an /api call for `recordId`, percent-encoded as the client encodes it. */
export function apiUrl(node, name, recordId) {
  return `${node.url}/api/${name}?recordId=${encodeURIComponent(recordId)}`;
}

/** The URL of a listen stream that follows each of `recordIds` (`recordIds=ID1,ID2,…`). */
export function listenManyUrl(node, recordIds) {
  return `${node.url}/api/listen?recordIds=${encodeURIComponent(recordIds.join(','))}`;
}

export function bearer(token) {
  return { Authorization: `Bearer ${token}` };
}

/** POST /api/hereyouare with `payload` (an object, or a text sent as it is). */
export function store(node, token, recordId, payload, { headers = {} } = {}) {
  const body = typeof payload === 'string' ? payload : JSON.stringify(payload);
  return request(apiUrl(node, 'hereyouare', recordId), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...bearer(token), ...headers },
    body,
  });
}

/** The header that makes a store happen only while the record's version in the node is `version`. */
export function ifVersion(version) {
  return { 'Vondrel-If-Version': String(version) };
}

/** The record version an answer names (Vondrel-Record-Version) as a number; undefined without one. */
export function recordVersion(answer) {
  const value = answer.headers['vondrel-record-version'];
  return value === undefined ? undefined : Number(value);
}

/** GET /api/getcurrent; throws unless it answers 200, returns the parsed body. */
export async function readRecord(node, token, recordId) {
  const answer = await request(apiUrl(node, 'getcurrent', recordId), { headers: bearer(token) });
  if (answer.status !== 200)
    throw new Error(`getcurrent ${recordId}: ${answer.status} ${answer.text}`);
  return answer.json();
}

/** A node payload of parts {i, d} from a list of [index, text] pairs. */
export function parts(...pairs) {
  return { parts: pairs.map(([i, d]) => ({ i, d })) };
}

/**
 * Writes `text` on a new TCP connection to 127.0.0.1:`port` and collects
 * what comes back until the node closes the connection (or `timeoutMs`).
 */
export function rawExchange(port, text, { timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`raw exchange timed out after ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('connect', () => socket.end(text));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
  });
}

/** The status code of the first response in a raw exchange's text. */
export function rawStatus(text) {
  const match = /^HTTP\/1\.[01] (\d{3})/.exec(text);
  return match ? Number(match[1]) : null;
}

/** An open GET /api/listen, read as it arrives. */
export class ListenStream {
  /**
   * Opens the stream; resolves once the answer's header has arrived. `ca`
   * makes it HTTPS with that certificate as the only trusted one;
   * `localAddress` is the client's address (say, 127.0.0.2). An array of
   * record ids opens one stream that follows them all.
   */
  static open(node, token, recordId, { headers = {}, ca, localAddress } = {}) {
    return new Promise((resolve, reject) => {
      const stream = new ListenStream();
      const url = Array.isArray(recordId)
        ? listenManyUrl(node, recordId)
        : apiUrl(node, 'listen', recordId);
      const req = (url.startsWith('https:') ? https : http).request(url, {
        agent: false,
        ca,
        localAddress,
        headers: { Accept: 'text/event-stream', ...(token ? bearer(token) : {}), ...headers },
      });
      stream.request = req;
      const timer = setTimeout(
        () => req.destroy(new Error('listen stream did not answer')),
        REQUEST_TIMEOUT_MS,
      );
      req.on('response', (res) => {
        clearTimeout(timer);
        stream.status = res.statusCode;
        stream.headers = res.headers;
        res.on('data', (chunk) => {
          stream.text += chunk.toString('utf8');
        });
        res.on('end', () => stream.#finish('ended'));
        res.on('error', () => stream.#finish('error'));
        res.on('close', () => stream.#finish(res.complete ? 'ended' : 'aborted'));
        resolve(stream);
      });
      req.on('error', (error) => {
        clearTimeout(timer);
        stream.#finish('error');
        reject(error);
      });
      req.end();
    });
  }

  text = '';
  status = null;
  headers = {};
  /** 'ended' (the node ended the stream properly), 'aborted', 'error' or 'closed' (by us); null while open. */
  outcome = null;
  #resolveEnd;
  finished = new Promise((resolve) => {
    this.#resolveEnd = resolve;
  });

  #finish(outcome) {
    if (this.outcome === null) {
      this.outcome = outcome;
      this.#resolveEnd(outcome);
    }
  }

  /** How many "data: UPDATE" events have arrived. */
  updates() {
    return this.text.split('data: UPDATE\n\n').length - 1;
  }

  /** Waits (bounded) until the received text satisfies `predicate`. */
  async waitUntil(predicate, { timeoutMs = 10000, what = 'stream text' } = {}) {
    await waitFor(() => predicate(this), {
      timeoutMs,
      intervalMs: 10,
      what,
      stopIf: () => this.outcome !== null && `stream ${this.outcome}`,
    }).catch((error) => {
      throw new Error(`${error.message}; got ${JSON.stringify(this.text)}`, { cause: error });
    });
  }

  /** Waits (bounded) for the stream to end; resolves to its outcome. */
  async waitForEnd({ timeoutMs = 10000 } = {}) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('listen stream did not end')), timeoutMs);
    });
    try {
      return await Promise.race([this.finished, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Closes the connection from the client's side. */
  close() {
    this.#finish('closed');
    this.request.destroy();
  }
}

/** The value of one sample in a /metrics text (`labels` as written inside the braces); undefined when absent. */
export function metricValue(text, name, labels = '') {
  const escaped = `${name}${labels ? `{${labels}}` : ''}`.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const match = new RegExp(`^${escaped} (\\S+)$`, 'm').exec(text);
  return match ? Number(match[1]) : undefined;
}
