// The node behind the shipped reverse proxy configuration (deploy/
// reverse-proxy.nginx.conf, run by a real nginx with a test certificate):
// the node believes the proxy's X-Forwarded-For and counts each client's
// requests apart, a client cannot name another, and the proxy's log holds
// no query string (record ids travel there).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { loopbackCertificate } from '../../testkit/certificates.mjs';
import { ListenStream } from '../../testkit/node-api.mjs';
import { freePort } from '../../testkit/ports.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { useNodeFixture } from './harness/fixture.mjs';

const SHIPPED = new URL('../../deploy/reverse-proxy.nginx.conf', import.meta.url);
const NGINX = '/usr/sbin/nginx';

// The shipped server block with the test's port, certificate, log and node;
// everything else as shipped.
function proxyConfig(shipped, { folder, port, nodePort }) {
  const replaced = shipped
    .replace('listen 443 ssl http2;', `listen 127.0.0.1:${port} ssl http2;`)
    .replace(/ssl_certificate .*;/, `ssl_certificate ${folder}/proxy.crt;`)
    .replace(/ssl_certificate_key .*;/, `ssl_certificate_key ${folder}/proxy.key;`)
    .replace('/var/log/nginx/vondrel-node.access.log', `${folder}/access.log`)
    .replaceAll('http://127.0.0.1:8401', `http://127.0.0.1:${nodePort}`);
  for (const [what, text] of [
    ['listen', `127.0.0.1:${port}`],
    ['certificate', `${folder}/proxy.crt`],
    ['access log', `${folder}/access.log`],
    ['upstream', `127.0.0.1:${nodePort}`],
  ]) {
    assert.ok(replaced.includes(text), `the shipped configuration no longer has its ${what}`);
  }
  return `user root;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log warn;
events { worker_connections 256; }
http {
  client_body_temp_path ${folder}/tmp-body;
  proxy_temp_path ${folder}/tmp-proxy;
  fastcgi_temp_path ${folder}/tmp-fastcgi;
  uwsgi_temp_path ${folder}/tmp-uwsgi;
  scgi_temp_path ${folder}/tmp-scgi;
${replaced}
}
`;
}

describe('behind the shipped reverse proxy', () => {
  const fixture = useNodeFixture({ accounts: ['alice'] });
  let node;
  let nginx;
  let origin;
  let ca;
  const streams = [];

  before(async () => {
    const folder = fixture.dir.path;
    node = await fixture.startNode('proxied', {
      args: ['--trusted-proxy', '127.0.0.1', '--max-connections-per-address', '2'],
    });
    ({ pem: ca } = await loopbackCertificate(folder, 'proxy'));
    const port = await freePort();
    const config = proxyConfig(await readFile(SHIPPED, 'utf8'), {
      folder,
      port,
      nodePort: node.port,
    });
    await writeFile(`${folder}/nginx.conf`, config);
    nginx = spawn(
      NGINX,
      [
        '-c',
        `${folder}/nginx.conf`,
        '-p',
        folder,
        '-e',
        `${folder}/error.log`,
        '-g',
        'daemon off;',
      ],
      {
        stdio: ['ignore', 'ignore', 'pipe'],
      },
    );
    let stderr = '';
    nginx.stderr.on('data', (chunk) => (stderr += chunk));
    origin = `https://127.0.0.1:${port}`;
    await waitFor(
      async () => {
        const probe = await listen('127.0.0.9', 'probe');
        probe.close();
        return probe.status === 200;
      },
      {
        timeoutMs: 15000,
        what: 'nginx to pass a listen stream to the node',
        stopIf: () => nginx.exitCode !== null && `nginx exited: ${stderr}`,
      },
    );
  });

  after(async () => {
    for (const stream of streams) stream.close();
    if (nginx && nginx.exitCode === null) {
      const exited = new Promise((resolve) => nginx.once('exit', resolve));
      process.kill(nginx.pid, 'SIGTERM');
      await exited;
    }
  });

  // A listen stream through the proxy from `localAddress`.
  async function listen(localAddress, recordId, headers = {}) {
    const stream = await ListenStream.open({ url: origin }, fixture.tokens.alice, recordId, {
      ca,
      localAddress,
      headers,
    });
    streams.push(stream);
    return stream;
  }

  test('each client is counted apart, and naming another client does not help', async () => {
    const first = await listen('127.0.0.2', 'proxied-room');
    const second = await listen('127.0.0.2', 'proxied-room');
    assert.deepEqual([first.status, second.status], [200, 200]);
    const third = await listen('127.0.0.2', 'proxied-room', { 'X-Forwarded-For': '127.0.0.7' });
    assert.equal(third.status, 503, 'a third stream from the same client, naming another');
    const other = await listen('127.0.0.3', 'proxied-room');
    assert.equal(other.status, 200, 'another client is served');

    // A place comes back when its stream ends.
    first.close();
    await waitFor(
      async () => {
        const again = await listen('127.0.0.2', 'proxied-room');
        if (again.status !== 200) return false;
        return true;
      },
      { timeoutMs: 30000, what: "127.0.0.2's place to come back once its stream ended" },
    );

    // The node's log names each request's client (a stream's line is
    // written when it ends).
    other.close();
    const clients = () =>
      node
        .logLines()
        .filter((line) => line.event === 'request' && line.path === '/api/listen')
        .map((line) => line.client);
    await waitFor(() => clients().includes('127.0.0.3'), {
      timeoutMs: 30000,
      what: `a log line naming 127.0.0.3 (${JSON.stringify(clients())})`,
    });
    assert.ok(clients().includes('127.0.0.2'), JSON.stringify(clients()));
    assert.ok(!clients().includes('127.0.0.7'), 'the forged address reached the node');
  });

  test("the proxy's access log holds the paths but no query string", async () => {
    await waitFor(
      async () =>
        (await readFile(`${fixture.dir.path}/access.log`, 'utf8')).includes('/api/listen'),
      {
        timeoutMs: 10000,
        what: 'the access log lines',
      },
    );
    const log = await readFile(`${fixture.dir.path}/access.log`, 'utf8');
    assert.doesNotMatch(log, /recordId|proxied-room|\?/);
  });
});
