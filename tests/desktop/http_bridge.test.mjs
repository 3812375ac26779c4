// The HTTP bridge of the real program, used from its page as the record store
// uses it (desktopHost.http.fetch), against real servers on 127.0.0.1: plain
// HTTP and TLS (HTTP/2 and HTTP/1.1) with a CA made for the test. The test
// variant of the program is told to trust that CA and to admit the servers'
// ephemeral origins; everything else is the program as shipped.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFile, rm, stat, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createSecureServer } from 'node:http2';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { startDisplay } from '../../testkit/desktop/display.mjs';
import { inPage } from '../../testkit/desktop/page.mjs';
import { hubWebDriverBinary } from '../../testkit/desktop/paths.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';

const run = promisify(execFile);
const PRODUCT_TOKEN = /^vondrel-hub-bridge\/\d+\.\d+\.\d+$/;
const ASSET_ORIGIN = 'vondrel://localhost';
const LARGE_BODY = randomBytes(10 * 1024 * 1024);
const COOKIE_FILE = (env) => join(env.XDG_DATA_HOME, 'net.vondrel.DoruvuHub', '.cookies');

/** A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool. */
async function makeTestPki(folder) {
  const file = (name) => join(folder, name);
  const openssl = (...args) => run('openssl', args, { timeout: 30000 });
  await openssl(
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:P-256',
    '-nodes',
    '-keyout',
    file('ca.key'),
    '-out',
    file('ca.pem'),
    '-days',
    '2',
    '-subj',
    '/CN=Vondrel test CA',
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-addext',
    'keyUsage=critical,keyCertSign',
  );
  await openssl(
    'req',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:P-256',
    '-nodes',
    '-keyout',
    file('server.key'),
    '-out',
    file('server.csr'),
    '-subj',
    '/CN=127.0.0.1',
  );
  await writeFile(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  await openssl(
    'x509',
    '-req',
    '-in',
    file('server.csr'),
    '-CA',
    file('ca.pem'),
    '-CAkey',
    file('ca.key'),
    '-CAcreateserial',
    '-out',
    file('server.pem'),
    '-days',
    '2',
    '-extfile',
    file('server.ext'),
  );
  return {
    ca: file('ca.pem'),
    cert: await readFile(file('server.pem')),
    key: await readFile(file('server.key')),
  };
}

/**
 * The test server's behaviour, shared by the plain and the TLS server. It
 * records every request (headers as received, body) and every connection.
 */
class TestSite {
  requests = [];
  connections = 0;
  closedHeldRequests = 0;
  closedUnread = 0;
  #acks = new Map(); // name → resolve of the stream waiting for it

  /** Waits until the page reports having received piece `name` of /stream. */
  ack(name) {
    return new Promise((resolve) => this.#acks.set(name, resolve));
  }

  handle(request, response) {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const url = new URL(request.url, 'http://x');
      const headers = {};
      for (let i = 0; i < request.rawHeaders.length; i += 2) {
        const name = request.rawHeaders[i].toLowerCase();
        headers[name] =
          headers[name] === undefined
            ? request.rawHeaders[i + 1]
            : `${headers[name]}, ${request.rawHeaders[i + 1]}`;
      }
      this.requests.push({
        method: request.method,
        path: url.pathname,
        headers,
        body: Buffer.concat(chunks).toString(),
        httpVersion: request.httpVersion,
      });
      this.#answer(url, request, response);
    });
  }

  #answer(url, request, response) {
    const [, route, arg] = url.pathname.split('/');
    switch (route) {
      case 'status':
        response.writeHead(Number(arg), { 'x-test': 'status' });
        response.end(Number(arg) === 204 ? undefined : `status ${arg}`);
        return;
      case 'redirect': {
        const left = Number(arg);
        if (left > 0) {
          response.writeHead(302, { location: `/redirect/${left - 1}` });
          response.end();
        } else {
          response.end('arrived');
        }
        return;
      }
      case 'unread':
        // An answer that never ends: only the client can close its
        // connection, which it does when it lets go of the answer.
        request.socket.once('close', () => {
          this.closedUnread += 1;
        });
        response.writeHead(200, { 'content-type': 'application/octet-stream' });
        response.write(Buffer.alloc(2 * 1024 * 1024, 'u'));
        return;
      case 'hold':
        request.socket.once('close', () => {
          this.closedHeldRequests += 1;
        });
        return; // never answered
      case 'stream':
        // A piece, then nothing until the page has read it: the page can
        // only read it if pieces reach it as they arrive.
        response.writeHead(200, { 'content-type': 'application/octet-stream' });
        response.write(Buffer.alloc(64 * 1024, 'a'));
        this.ack('first').then(() => {
          response.write(Buffer.alloc(3 * 1024 * 1024, 'b'));
          response.end(Buffer.alloc(1000, 'c'));
        });
        return;
      case 'large':
        response.writeHead(200, { 'content-type': 'application/octet-stream' });
        response.end(LARGE_BODY);
        return;
      case 'ack':
        this.#acks.get(arg)?.();
        response.end('ok');
        return;
      case 'versioned': {
        // A node's record version: a store names the version it expects,
        // a conflicting one is answered 409 with the version held.
        const held = 12;
        const expected = request.headers['vondrel-if-version'];
        let status = 200;
        let version = held;
        let body = `record ${arg}`;
        if (arg === 'hereyouare') {
          status = expected === String(held) ? 200 : 409;
          version = status === 200 ? held + 1 : held;
          body = status === 200 ? '{"ok":true}' : '{"conflict":true}';
        } else if (arg === 'large') {
          body = Buffer.alloc(3 * 1024 * 1024, 'v');
        }
        response.writeHead(status, { 'Vondrel-Record-Version': String(version) });
        response.end(body);
        return;
      }
      case 'set-cookie':
        response.writeHead(200, {
          'set-cookie': [`${arg}=kept; Max-Age=3600; Path=/`, `${arg}-session=gone; Path=/`],
        });
        response.end('set');
        return;
      default:
        response.writeHead(200, { 'content-type': 'text/plain', 'x-multi': ['one', 'two'] });
        response.end(`answer to ${request.method} ${url.pathname}`);
    }
  }

  /** The requests the site received for `path`. */
  received(path) {
    return this.requests.filter((r) => r.path === path);
  }
}

let display;
let folder;
let pki;
const plain = new TestSite();
const secure = new TestSite();
let plainServer;
let secureServer;
let plainOrigin;
let secureOrigin;

function listen(server) {
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve(server.address().port)),
  );
}

before(async () => {
  display = await startDisplay();
  folder = display.folder;
  pki = await makeTestPki(folder);
  plainServer = createServer((q, s) => plain.handle(q, s));
  plainServer.on('connection', () => {
    plain.connections += 1;
  });
  secureServer = createSecureServer({ cert: pki.cert, key: pki.key, allowHTTP1: true }, (q, s) =>
    secure.handle(q, s),
  );
  secureServer.on('secureConnection', () => {
    secure.connections += 1;
  });
  plainOrigin = `http://127.0.0.1:${await listen(plainServer)}`;
  secureOrigin = `https://127.0.0.1:${await listen(secureServer)}`;
});
after(async () => {
  plainServer?.closeAllConnections?.();
  await new Promise((resolve) => (plainServer ? plainServer.close(resolve) : resolve()));
  await new Promise((resolve) => (secureServer ? secureServer.close(resolve) : resolve()));
  await display?.stop();
});

/** Starts the program with the test seams; returns {driver, session}. */
async function startProgram({ trustTestCa = true, extraArgs = [] } = {}) {
  const driver = await startWebDriver(display.env);
  const args = [
    '--automation',
    `--test-allow-origin=${plainOrigin}`,
    `--test-allow-origin=${secureOrigin}`,
    ...extraArgs,
  ];
  if (trustTestCa) args.push(`--test-ca-file=${pki.ca}`);
  try {
    const session = await driver.newSession(hubWebDriverBinary, args);
    await session.waitForPageLoad();
    return { driver, session };
  } catch (error) {
    await driver.stop();
    throw error;
  }
}

/** The page's fetch through the bridge; returns what the page saw of the response. */
function bridgeFetch(session, url, init = {}) {
  return inPage(
    session,
    `
    const [url, init] = args;
    const response = await desktopHost.http.fetch(url, init);
    return { status: response.status, statusText: response.statusText, ok: response.ok, url: response.url,
             headers: [...response.headers], bodyIsNull: response.body === null,
             text: response.body === null ? null : await response.text() };`,
    [url, init],
  );
}

describe('requests from the page', () => {
  let driver;
  let session;
  before(async () => {
    ({ driver, session } = await startProgram());
  });
  after(async () => {
    await driver?.stop();
  });

  it('a read and a store arrive with exactly the headers of the bridge, nothing of the web view', async () => {
    const auth = { Authorization: 'Bearer token-123' };
    const read = await bridgeFetch(session, `${plainOrigin}/api/getcurrent?recordId=keychain`, {
      headers: auth,
    });
    assert.equal(read.text, 'answer to GET /api/getcurrent');
    const headers = new Map(read.headers);
    assert.equal(headers.get('content-type'), 'text/plain');
    assert.equal(
      headers.get('x-multi'),
      'one, two',
      'repeated answer headers joined as a header list joins them',
    );
    const store = await bridgeFetch(session, `${plainOrigin}/api/hereyouare?recordId=keychain`, {
      method: 'POST',
      headers: { ...auth, 'Content-Type': 'application/json' },
      body: '{"parts":["ä"]}',
    });
    assert.equal(store.status, 200);

    const [got] = plain.received('/api/getcurrent');
    const [sent] = plain.received('/api/hereyouare');
    const withoutHost = (headers) =>
      Object.keys(headers)
        .filter((n) => n !== 'host')
        .sort();
    assert.deepEqual(withoutHost(got.headers), ['accept', 'authorization', 'origin', 'user-agent']);
    assert.deepEqual(withoutHost(sent.headers), [
      'accept',
      'authorization',
      'content-length',
      'content-type',
      'origin',
      'user-agent',
    ]);
    for (const request of [got, sent]) {
      assert.equal(request.headers.authorization, 'Bearer token-123');
      assert.equal(request.headers.accept, '*/*');
      assert.match(request.headers['user-agent'], PRODUCT_TOKEN);
      assert.equal(request.headers.origin, ASSET_ORIGIN);
      assert.equal(request.headers.host, plainOrigin.slice('http://'.length));
    }
    assert.equal(sent.headers['content-type'], 'application/json');
    assert.equal(sent.headers['content-length'], String(Buffer.byteLength('{"parts":["ä"]}')));
    assert.equal(sent.body, '{"parts":["ä"]}');
  });

  it('headers the page may not set never arrive; its own user-agent does, instead of the product token', async () => {
    await bridgeFetch(session, `${plainOrigin}/forbidden`, {
      method: 'POST',
      headers: [
        ['Origin', 'https://evil.example'],
        ['Cookie', 'a=b'],
        ['Host', 'evil.example'],
        ['Sec-Fetch-Mode', 'cors'],
        ['Proxy-Authorization', 'x'],
        ['Accept-Encoding', 'gzip'],
        ['Referer', 'https://evil.example/'],
        ['User-Agent', 'page agent/1'],
        ['X-Kept', 'yes'],
      ],
    });
    const [request] = plain.received('/forbidden');
    assert.equal(request.headers.origin, ASSET_ORIGIN);
    assert.equal(request.headers.host, plainOrigin.slice('http://'.length));
    for (const name of [
      'cookie',
      'sec-fetch-mode',
      'proxy-authorization',
      'accept-encoding',
      'referer',
    ]) {
      assert.equal(request.headers[name], undefined, `${name} reached the server`);
    }
    assert.equal(request.headers['user-agent'], 'page agent/1');
    assert.equal(request.headers['x-kept'], 'yes');
    assert.equal(request.headers['content-length'], '0', 'a POST without a body says so');
  });

  it('answers: 204 has no body, 404 is an ordinary answer, redirects end where they lead', async () => {
    const noContent = await bridgeFetch(session, `${plainOrigin}/status/204`);
    assert.deepEqual([noContent.status, noContent.ok, noContent.bodyIsNull], [204, true, true]);
    const notFound = await bridgeFetch(session, `${plainOrigin}/status/404`);
    assert.deepEqual(
      [notFound.status, notFound.statusText, notFound.ok, notFound.text],
      [404, 'Not Found', false, 'status 404'],
    );
    const tenHops = await bridgeFetch(session, `${plainOrigin}/redirect/10`);
    assert.deepEqual(
      [tenHops.status, tenHops.text, tenHops.url],
      [200, 'arrived', `${plainOrigin}/redirect/0`],
    );
    await assert.rejects(bridgeFetch(session, `${plainOrigin}/redirect/11`), (error) => {
      assert.equal(typeof error.pageValue, 'string', 'a plain text, as every host failure');
      assert.match(error.message, /redirect/i);
      return true;
    });
  });

  it("version headers pass both ways: the page sends its own, and reads the answer's in any case, for 2xx and 4xx", async () => {
    for (const [what, path, init, expected] of [
      ['a read', '/versioned/getcurrent', {}, { status: 200, version: '12', sent: undefined }],
      [
        'a store of the version held',
        '/versioned/hereyouare',
        { method: 'POST', headers: { 'Vondrel-If-Version': '12' }, body: '{"parts":[]}' },
        { status: 200, version: '13', sent: '12' },
      ],
      [
        'a store in conflict',
        '/versioned/hereyouare',
        { method: 'POST', headers: [['vondrel-if-version', '11']], body: '{"parts":[]}' },
        { status: 409, version: '12', sent: '11', text: '{"conflict":true}' },
      ],
      [
        'a read whose body streams',
        '/versioned/large',
        {},
        { status: 200, version: '12', sent: undefined, length: 3 * 1024 * 1024 },
      ],
    ]) {
      const before = plain.received(path).length;
      const seen = await inPage(
        session,
        `
        const [url, init] = args;
        const response = await desktopHost.http.fetch(url, init);
        const body = await response.text();
        return { status: response.status, ok: response.ok,
                 lower: response.headers.get('vondrel-record-version'),
                 mixed: response.headers.get('Vondrel-Record-Version'),
                 upper: response.headers.get('VONDREL-RECORD-VERSION'),
                 listed: [...response.headers].filter(([name]) => name === 'vondrel-record-version'),
                 text: body.length > 100 ? null : body, length: body.length };`,
        [`${plainOrigin}${path}`, init],
      );
      assert.equal(seen.status, expected.status, what);
      assert.equal(seen.ok, expected.status === 200, what);
      assert.deepEqual(
        [seen.lower, seen.mixed, seen.upper],
        Array(3).fill(expected.version),
        `${what}: the version header, whatever the case of its name`,
      );
      assert.deepEqual(seen.listed, [['vondrel-record-version', expected.version]], what);
      if (expected.text) assert.equal(seen.text, expected.text, what);
      if (expected.length) assert.equal(seen.length, expected.length, what);
      const received = plain.received(path);
      assert.equal(received.length, before + 1, what);
      assert.equal(received.at(-1).headers['vondrel-if-version'], expected.sent, what);
    }
  });

  it('a refused address fails before any connection is made', async () => {
    const connections = plain.connections;
    const other = plainOrigin.replace('127.0.0.1', 'localhost');
    for (const [url, text] of [
      [`${other}/x`, `url not allowed on the configured scope: ${other}/x`],
      ['http://127.0.0.1:1/x', 'url not allowed on the configured scope: http://127.0.0.1:1/x'],
      [
        `${secureOrigin.replace('https', 'http')}/x`,
        `url not allowed on the configured scope: ${secureOrigin.replace('https', 'http')}/x`,
      ],
      ['ftp://127.0.0.1/x', 'scheme ftp not supported'],
    ]) {
      await assert.rejects(bridgeFetch(session, url), (error) => error.pageValue === text, url);
    }
    assert.equal(plain.connections, connections);
  });

  it('bad methods, header names and values fail with a text and leave the host serving', async () => {
    const create = (request) =>
      inPage(session, 'return window.__VONDREL_BRIDGE__.invoke("http:fetch_create", args[0]);', [
        request,
      ]);
    const base = { method: 'GET', url: `${plainOrigin}/x`, headers: [], body: null };
    for (const [what, request] of [
      ['a method that is not a token', { ...base, method: 'GE T' }],
      ['a header name that is not a token', { ...base, headers: [['x y', '1']] }],
      ['a control character in a value', { ...base, headers: [['x-a', 'one\u0001two']] }],
      ['a line break in a value', { ...base, headers: [['x-a', 'one\r\nx-b: two']] }],
    ]) {
      await assert.rejects(
        create(request),
        (error) => typeof error.pageValue === 'string' && error.pageValue.length > 0,
        what,
      );
    }
    assert.equal((await bridgeFetch(session, `${plainOrigin}/still-serving`)).status, 200);
  });

  it('an abort before the request goes out, and one while it waits for the answer', async () => {
    const before = plain.requests.length;
    await assert.rejects(
      inPage(
        session,
        `
      const controller = new AbortController();
      controller.abort();
      return desktopHost.http.fetch(args[0], { signal: controller.signal });`,
        [`${plainOrigin}/hold`],
      ),
      (error) => error.pageThrewError && error.message === 'Request cancelled',
    );
    assert.equal(plain.requests.length, before, 'nothing was sent');

    const waiting = inPage(
      session,
      `
      window.__holdController = new AbortController();
      return desktopHost.http.fetch(args[0], { signal: window.__holdController.signal });`,
      [`${plainOrigin}/hold`],
    );
    await waitFor(() => plain.received('/hold').length === 1, {
      what: 'the held request to arrive',
    });
    await inPage(session, 'window.__holdController.abort();');
    await assert.rejects(waiting, (error) => error.pageValue === 'Request canceled');
    await waitFor(() => plain.closedHeldRequests === 1, {
      what: 'the connection of the cancelled request to close',
    });
  });

  it('a body reaches the page piece by piece, as it arrives', async () => {
    const received = await inPage(
      session,
      `
      const [origin] = args;
      const response = await desktopHost.http.fetch(origin + '/stream');
      const reader = response.body.getReader();
      const sizes = [];
      let total = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (sizes.length === 0) await desktopHost.http.fetch(origin + '/ack/first');
        sizes.push(value.length);
        total += value.length;
      }
      return { sizes, total };`,
      [plainOrigin],
    );
    assert.equal(received.total, 64 * 1024 + 3 * 1024 * 1024 + 1000);
    assert.equal(
      received.sizes[0],
      64 * 1024,
      'the first piece came alone, before the rest was sent',
    );
    assert.ok(received.sizes.length >= 2);
  });

  it('large bodies read whole, one after another, arrive intact while the collector runs', async () => {
    // Reading a body whole leaves the page holding neither the Response nor
    // its stream; the answer must stay with the host until read to its end.
    const digests = await inPage(
      session,
      `
      const digests = [];
      for (let i = 0; i < 6; i++) {
        const body = await (await desktopHost.http.fetch(args[0] + '/large')).arrayBuffer();
        digests.push(Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', body)),
          (b) => b.toString(16).padStart(2, '0')).join(''));
      }
      return digests;`,
      [plainOrigin],
    );
    const expected = createHash('sha256').update(LARGE_BODY).digest('hex');
    assert.deepEqual(digests, Array(6).fill(expected));
  });

  it('answers whose body nobody can read any more are released', async () => {
    await inPage(
      session,
      `
      for (let i = 0; i < 3; i++) await desktopHost.http.fetch(args[0] + '/unread');`,
      [plainOrigin],
    );
    assert.equal(plain.received('/unread').length, 3);
    // The page drops the answers unread; once its collector has taken them,
    // the host lets go of them and their connections close.
    await waitFor(
      async () => {
        await inPage(
          session,
          `
        let garbage = [];
        for (let i = 0; i < 100; i++) garbage.push(new Array(100000).fill(i));
        garbage = null;
        await new Promise((resolve) => setTimeout(resolve, 200));`,
        );
        return plain.closedUnread === 3;
      },
      { what: 'the three unread answers to be released', timeoutMs: 30000 },
    );
  });

  it('TLS with the trusted test CA, over HTTP/2 when the server agrees', async () => {
    const answer = await bridgeFetch(session, `${secureOrigin}/secure`, {
      headers: { Authorization: 'Bearer t' },
    });
    assert.equal(answer.text, 'answer to GET /secure');
    const [request] = secure.received('/secure');
    assert.equal(request.httpVersion, '2.0');
    assert.equal(request.headers[':authority'], secureOrigin.slice('https://'.length));
    assert.equal(request.headers.origin, ASSET_ORIGIN);
  });

  it("the bridge is out of reach of the page's own world and of frames; a wrong key gets no answer", async () => {
    const reach = await inPage(
      session,
      `
      const frame = document.createElement('iframe');
      frame.src = 'inspector.html';
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      document.body.append(frame);
      await loaded;
      const result = [typeof window.webkit?.messageHandlers?.vondrelBridge,
                      typeof frame.contentWindow.webkit?.messageHandlers?.vondrelBridge];
      frame.remove();
      return result;`,
    );
    assert.deepEqual(reach, ['undefined', 'undefined']);

    const outcome = await inPage(
      session,
      `
      let answered = false;
      document.addEventListener('vondrel-bridge-reply', (event) => {
        if (JSON.parse(event.detail).id === 987654) answered = true;
      });
      document.dispatchEvent(new CustomEvent('vondrel-bridge-call', { detail: JSON.stringify(
        { id: 987654, operation: 'window:is_maximized', key: '0'.repeat(64), args: { label: 'main' } }) }));
      await new Promise((resolve) => setTimeout(resolve, 500));
      return { answered, stillServing: await desktopHost.window.current().isMaximized() };`,
    );
    assert.deepEqual(outcome, { answered: false, stillServing: false });
  });
});

describe('what the page leaves behind in the host', () => {
  let driver;
  let session;
  let report;
  before(async () => {
    report = join(folder, 'open-handles.txt');
    ({ driver, session } = await startProgram({ extraArgs: [`--test-handle-report=${report}`] }));
  });
  after(async () => {
    await driver?.stop();
  });

  /** The number of handles the program's HTTP bridge holds now. */
  async function openHandles() {
    await rm(report, { force: true });
    process.kill(session.program.pid, 'SIGUSR1');
    const text = await waitFor(() => readFile(report, 'utf8').catch(() => null), {
      what: 'the handle report',
    });
    return Number(text.trim());
  }

  it('answers without a body, bodies read or cancelled: no handle stays open, no abort listener stays', async () => {
    const outcome = await inPage(
      session,
      `
      const [origin] = args;
      // One long-lived signal for every request, as a page's controller for a whole view.
      const signal = new AbortController().signal;
      let listeners = 0;
      signal.addEventListener = function (type, listener, options) {
        if (type === 'abort') listeners += 1;
        return EventTarget.prototype.addEventListener.call(this, type, listener, options);
      };
      signal.removeEventListener = function (type, listener, options) {
        if (type === 'abort') listeners -= 1;
        return EventTarget.prototype.removeEventListener.call(this, type, listener, options);
      };
      const nullBodies = [];
      for (let i = 0; i < 40; i++) {
        for (const status of [204, 205, 304]) {
          const response = await desktopHost.http.fetch(origin + '/status/' + status, { signal });
          nullBodies.push(response.status === status && response.body === null);
        }
      }
      for (let i = 0; i < 20; i++) {
        await (await desktopHost.http.fetch(origin + '/status/200', { signal })).text();
        await (await desktopHost.http.fetch(origin + '/status/200', { signal })).body.cancel();
      }
      return { allNull: nullBodies.every(Boolean), listeners };`,
      [plainOrigin],
    );
    assert.deepEqual(outcome, { allNull: true, listeners: 0 });
    // A cancel travels to the host as a call of its own: wait for it to land.
    await waitFor(async () => (await openHandles()) === 0, { what: 'every handle released' });
  });
});

describe('the cookie jar', () => {
  it('a cookie set by one answer goes with the next request, and again after the program restarts', async () => {
    let { driver, session } = await startProgram();
    try {
      await bridgeFetch(session, `${plainOrigin}/set-cookie/jar`);
      await bridgeFetch(session, `${plainOrigin}/after-set`);
      const sent = plain.received('/after-set')[0].headers.cookie.split('; ').sort();
      assert.deepEqual(sent, ['jar-session=gone', 'jar=kept']);
      await waitFor(
        async () =>
          (await readFile(COOKIE_FILE(display.env), 'utf8').catch(() => '')).includes('jar'),
        { what: 'the cookie store to be written' },
      );
      assert.equal((await stat(COOKIE_FILE(display.env))).mode & 0o777, 0o600);
    } finally {
      await driver.stop();
    }

    ({ driver, session } = await startProgram({ trustTestCa: false }));
    try {
      await bridgeFetch(session, `${plainOrigin}/after-restart`);
      assert.equal(
        plain.received('/after-restart')[0].headers.cookie,
        'jar=kept',
        'the persistent cookie is back; the session cookie ended with the process',
      );
      // Without the test CA the built-in roots alone do not admit the test server.
      await assert.rejects(
        bridgeFetch(session, `${secureOrigin}/untrusted`),
        (error) => error.pageValue === `error sending request for url (${secureOrigin}/untrusted)`,
      );
    } finally {
      await driver.stop();
    }
  });
});
