// Operating a node: /healthz, /metrics on its own listener, history list
// and restore (announced to listeners), the config file, HTTPS, a clean
// stop and a forced one, the modes of the data folder and database.

import assert from 'node:assert/strict';
import http from 'node:http';
import { chmod, mkdir, stat, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { before, describe, test } from 'node:test';

import {
  ListenStream,
  bearer,
  metricValue,
  parts,
  readRecord,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { skipUnless, useNodeFixture } from './harness/fixture.mjs';
import { loopbackCertificate } from '../../testkit/certificates.mjs';
import { NodeProcess, runCli } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';

describe('operating a node', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let token;

  before(() => {
    token = fixture.tokens.alice;
  });

  test('/healthz answers without a token; /metrics, on its own listener, counts what happened', async () => {
    const node = await fixture.startNode('metrics');
    const stream = await ListenStream.open(node, token, 'room-m');
    try {
      const health = await request(`${node.url}/healthz`);
      assert.equal(health.status, 200);
      assert.deepEqual(health.json(), { status: 'ok' });

      const payload = JSON.stringify(parts([0, 'abc']));
      await store(node, token, 'room-m', payload);
      await readRecord(node, token, 'room-m');
      await readRecord(node, token, 'room-m');
      await request(`${node.url}/api/getcurrent?recordId=room-m`); // 401
      await stream.waitUntil((s) => s.updates() === 1);

      const answer = await request(`${node.metricsUrl}/metrics`);
      assert.equal(answer.status, 200);
      assert.match(answer.headers['content-type'], /^text\/plain/);
      const text = answer.text;
      assert.equal(
        metricValue(text, 'vondrel_http_requests_total', 'route="getcurrent",status="200"'),
        2,
      );
      assert.equal(
        metricValue(text, 'vondrel_http_requests_total', 'route="getcurrent",status="401"'),
        1,
      );
      assert.equal(
        metricValue(text, 'vondrel_http_requests_total', 'route="hereyouare",status="200"'),
        1,
      );
      assert.equal(metricValue(text, 'vondrel_stores_total'), 1);
      assert.equal(metricValue(text, 'vondrel_store_bytes_total'), payload.length);
      assert.equal(metricValue(text, 'vondrel_listen_streams_open'), 1);
      assert.equal(metricValue(text, 'vondrel_listen_update_events_total'), 1);
      assert.ok(metricValue(text, 'vondrel_commit_seconds_count') >= 1);
      assert.equal(
        metricValue(text, 'vondrel_commit_seconds_bucket', 'le="+Inf"'),
        metricValue(text, 'vondrel_commit_seconds_count'),
      );
      // Every sample line is `name{labels} value`, every family has a TYPE.
      for (const line of text.trim().split('\n')) {
        assert.match(
          line,
          /^(# (HELP|TYPE) \w+ .+|\w+(\{[^}]*\})? [-+0-9.eE]+|\w+(\{[^}]*\})? \+Inf)$/,
          line,
        );
      }
      // Not on the public listener.
      assert.equal((await request(`${node.url}/metrics`)).status, 404);
    } finally {
      stream.close();
      await node.kill();
    }
  });

  test('/metrics is served only where --metrics-listen says, and nothing else is served there', async () => {
    const plain = await fixture.startNode('no-metrics', { metrics: false });
    try {
      assert.equal(plain.metricsUrl, null);
      assert.doesNotMatch(plain.stdout, /metrics on/);
      assert.equal((await request(`${plain.url}/metrics`)).status, 404);
      assert.equal(plain.logLines().find((l) => l.event === 'started').metrics, 'off');
    } finally {
      await plain.kill();
    }
    const node = await fixture.startNode('metrics-only');
    try {
      assert.match(node.metricsUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.notEqual(node.metricsUrl, node.url);
      const head = await request(`${node.metricsUrl}/metrics`, { method: 'HEAD' });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      const cases = [
        ['GET', '/healthz', 404],
        ['GET', `/api/getcurrent?recordId=x`, 404],
        ['POST', '/metrics', 405],
      ];
      for (const [method, path, status] of cases) {
        assert.equal(
          (await request(`${node.metricsUrl}${path}`, { method, headers: bearer(token) })).status,
          status,
          `${method} ${path}`,
        );
      }
      // Scrapes share one kept-alive connection.
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      try {
        const sockets = new Set();
        for (let n = 0; n < 3; n++) {
          await new Promise((resolve, reject) => {
            http
              .get(`${node.metricsUrl}/metrics`, { agent }, (res) => {
                sockets.add(res.socket);
                res.resume();
                res.on('end', resolve);
              })
              .on('error', reject);
          });
        }
        assert.equal(sockets.size, 1);
      } finally {
        agent.destroy();
      }
    } finally {
      await node.kill();
    }
  });

  test('history list shows the kept versions and restore brings one back', async () => {
    const storeArgs = await fixture.storeArgs('history');
    const node = await fixture.startNode('history', { args: ['--history', '2'] });
    const { bob } = fixture.tokens;
    try {
      for (const n of [1, 2, 3, 4])
        assert.equal((await store(node, token, 'room-h', parts([0, `v${n}`]))).status, 200);
      await store(node, token, 'keychain', parts([0, 'alice-k1']));
      await store(node, token, 'keychain', parts([0, 'alice-k2']));
      await store(node, bob, 'keychain', parts([0, 'bob-k1']));

      const list = async (...extra) => runCli(['history', 'list', ...storeArgs, ...extra]);
      const listed = await list('--record', 'room-h');
      assert.equal(listed.code, 0, listed.stderr);
      const rows = listed.stdout
        .trim()
        .split('\n')
        .map((line) => line.split('\t'));
      assert.deepEqual(
        rows.map(([version, , , state]) => [version, state]),
        [
          ['4', 'current'],
          ['3', 'earlier'],
          ['2', 'earlier'],
        ],
      );
      for (const [, storedAt, bytes] of rows) {
        assert.match(storedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.equal(Number(bytes), JSON.stringify(parts([0, 'v1'])).length);
      }

      const restoreVersion2 = () =>
        runCli(['history', 'restore', ...storeArgs, '--record', 'room-h', '--version', '2']);
      const restored = await restoreVersion2();
      assert.equal(restored.code, 0, restored.stderr);
      assert.match(restored.stdout, /version 5/);
      // The running node reads what the operator restored.
      assert.deepEqual(await readRecord(node, token, 'room-h'), parts([0, 'v2']));
      // A restore drops no version; the node trims to --history at its next store.
      const versions = async () =>
        (await list('--record', 'room-h')).stdout
          .trim()
          .split('\n')
          .map((l) => l.split('\t')[0]);
      assert.deepEqual(await versions(), ['5', '4', '3', '2']);
      await store(node, token, 'room-h', parts([0, 'v6']));
      assert.deepEqual(await versions(), ['6', '5', '4']);

      const gone = await restoreVersion2();
      assert.equal(gone.code, 1);
      assert.match(gone.stderr, /not kept/);
      assert.deepEqual(await readRecord(node, token, 'room-h'), parts([0, 'v6']));

      // Keychains are per account.
      const aliceKeys = await list('--record', 'keychain', '--account', 'alice');
      assert.equal(aliceKeys.stdout.trim().split('\n').length, 2);
      const bobKeys = await list('--record', 'keychain', '--account', 'bob');
      assert.equal(bobKeys.stdout.trim().split('\n').length, 1);
      const back = await runCli([
        'history',
        'restore',
        ...storeArgs,
        '--record',
        'keychain',
        '--account',
        'alice',
        '--version',
        '1',
      ]);
      assert.equal(back.code, 0, back.stderr);
      assert.deepEqual(await readRecord(node, token, 'keychain'), parts([0, 'alice-k1']));
      assert.deepEqual(await readRecord(node, bob, 'keychain'), parts([0, 'bob-k1']));

      const usage = [
        [['--record', 'keychain'], 2], // whose keychain?
        [['--record', 'room-h', '--account', 'alice'], 2], // rooms are shared
        [['--record', 'never-stored'], 1],
        [['--record', ''], 2],
      ];
      for (const [args, code] of usage)
        assert.equal((await list(...args)).code, code, args.join(' '));
      // A store that is not there: no database file, or no such database.
      const absent = fixture.postgres
        ? ['--database', fixture.postgres.url('absent')]
        : ['--data', fixture.dir.join('absent')];
      const noData = await runCli(['history', 'list', ...absent, '--record', 'room-h']);
      assert.equal(noData.code, 1);
    } finally {
      await node.kill();
    }
  });

  test('settings come from a config file, and options on the command line win', async () => {
    const config = fixture.dir.join('node.conf');
    await writeFile(
      config,
      [
        '# a node',
        `listen = 127.0.0.1:0`,
        `data = ${fixture.dir.join('configured')}`,
        ...(fixture.postgres
          ? [`database = ${await fixture.postgres.createDatabase('configured')}`]
          : []),
        `token-key = ${fixture.keys.tokenKey}`,
        'slot = 1',
        'allow-origin = http://from-the-file.example',
        'keep-alive = 600',
        '',
      ].join('\n'),
    );
    const node = await NodeProcess.spawnWith([
      'serve',
      '--config',
      config,
      '--allow-origin',
      'http://from-the-flag.example',
      '--keep-alive',
      '1',
    ]);
    try {
      const preflight = (origin) =>
        request(`${node.url}/api/getcurrent?recordId=x`, {
          method: 'OPTIONS',
          headers: { Origin: origin, 'Access-Control-Request-Method': 'GET' },
        });
      assert.equal(
        (await preflight('http://from-the-flag.example')).headers['access-control-allow-origin'],
        'http://from-the-flag.example',
      );
      assert.equal(
        (await preflight('http://from-the-file.example')).headers['access-control-allow-origin'],
        undefined,
      );
      const stream = await ListenStream.open(node, token, 'room-c');
      try {
        await stream.waitUntil((s) => s.text.includes(': keep-alive'), {
          what: 'a keep-alive after 1 s',
        });
      } finally {
        stream.close();
      }
    } finally {
      await node.kill();
    }

    const bad = [
      ['unknown = 1\n', /unknown setting/],
      ['listen 127.0.0.1:0\n', /expected `name = value`/],
      [
        `listen = 127.0.0.1:0\ndata = ${fixture.dir.join('x')}\nsecret-file = ${fixture.secret}\nmax-body = lots\n`,
        /max-body/,
      ],
    ];
    for (const [text, message] of bad) {
      await writeFile(config, text);
      const result = await runCli(['serve', '--config', config]);
      assert.equal(result.code, 2, text);
      assert.match(result.stderr, message);
    }
    for (const args of [
      ['serve'],
      ['serve', '--listen', '127.0.0.1:0'],
      ['serve', '--bogus', '1'],
      ['frobnicate'],
      ['serve', '--listen', 'nowhere', '--data', fixture.dir.path, '--secret-file', fixture.secret],
      // A database is a postgresql:// URI, and its record ids fit a notification.
      [
        'serve',
        '--listen',
        '127.0.0.1:0',
        '--database',
        'mysql://h/db',
        '--secret-file',
        fixture.secret,
      ],
      [
        'serve',
        '--listen',
        '127.0.0.1:0',
        '--database',
        'postgresql://127.0.0.1:1/db',
        '--secret-file',
        fixture.secret,
        '--max-record-id',
        '7681',
      ],
      [
        'history',
        'list',
        '--data',
        fixture.dir.path,
        '--database',
        'postgresql://h/db',
        '--record',
        'r',
      ],
    ]) {
      const result = await runCli(args);
      assert.equal(result.code, 2, args.join(' '));
    }
  });

  test('serves HTTPS directly with a certificate and key', async () => {
    const { cert, key, pem } = await loopbackCertificate(fixture.dir.path);
    const node = await fixture.startNode('tls', { args: ['--tls-cert', cert, '--tls-key', key] });
    try {
      const ca = pem;
      const base = `https://127.0.0.1:${node.port}`;
      const stored = await request(`${base}/api/hereyouare?recordId=room-tls`, {
        method: 'POST',
        ca,
        headers: { 'Content-Type': 'application/json', ...bearer(token) },
        body: JSON.stringify(parts([0, 't'])),
      });
      assert.equal(stored.status, 200, stored.text);
      const read = await request(`${base}/api/getcurrent?recordId=room-tls`, {
        ca,
        headers: bearer(token),
      });
      assert.deepEqual(read.json(), parts([0, 't']));
      // Plain HTTP on the TLS port gets nothing useful.
      await assert.rejects(request(`${node.url}/healthz`));
    } finally {
      await node.kill();
    }
  });

  test('SIGTERM and SIGINT stop the node with status 0 while streams and idle connections are open', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const node = await fixture.startNode(`stop-${signal}`);
      const agent = new http.Agent({ keepAlive: true });
      const stream = await ListenStream.open(node, token, 'room-stop');
      try {
        // An idle keep-alive connection, left open.
        await new Promise((resolve, reject) => {
          http
            .get(`${node.url}/healthz`, { agent }, (res) => {
              res.resume();
              res.on('end', resolve);
            })
            .on('error', reject);
        });
        await store(node, token, 'room-stop', parts([0, 'last']));
        const status = await node.stop(signal);
        assert.deepEqual(status, { code: 0, signal: null }, `${signal}: ${node.stderr}`);
        assert.equal(await stream.waitForEnd(), 'ended');
        const events = node.logLines().map((l) => l.event);
        assert.ok(events.includes('stopping') && events.includes('stopped'), events.join(','));
        assert.ok(events.indexOf('stopping') < events.indexOf('stopped'));
      } finally {
        stream.close();
        agent.destroy();
        await node.kill();
      }
      // What was stored before the stop is there after it.
      const again = await fixture.startNode(`stop-${signal}`);
      try {
        assert.deepEqual(await readRecord(again, token, 'room-stop'), parts([0, 'last']));
      } finally {
        await again.kill();
      }
    }
  });

  test('a store and its read answer while a stream waits on the same node', async () => {
    const node = await fixture.startNode('busy', { args: ['--threads', '1'] });
    const streams = [];
    try {
      for (let n = 0; n < 20; n++)
        streams.push(await ListenStream.open(node, token, `room-${n % 4}`));
      await store(node, token, 'room-0', parts([0, 'fan']));
      await Promise.all(
        streams.filter((_, n) => n % 4 === 0).map((s) => s.waitUntil((x) => x.updates() === 1)),
      );
      await waitFor(async () => (await readRecord(node, token, 'room-0')).parts?.[0]?.d === 'fan');
      assert.ok(streams.filter((_, n) => n % 4 !== 0).every((s) => s.updates() === 0));
    } finally {
      for (const s of streams) s.close();
      await node.kill();
    }
  });

  test("a restore made while the node runs is announced to that record's listeners", async () => {
    const storeArgs = await fixture.storeArgs('restore-announced');
    const node = await fixture.startNode('restore-announced');
    const { bob } = fixture.tokens;
    const streams = [];
    try {
      for (const n of [1, 2, 3])
        assert.equal((await store(node, token, 'room-r', parts([0, `r${n}`]))).status, 200);
      await store(node, bob, 'keychain', parts([0, 'bob-k1']));
      await store(node, bob, 'keychain', parts([0, 'bob-k2']));
      const room = await ListenStream.open(node, token, 'room-r');
      const other = await ListenStream.open(node, token, 'room-other');
      const bobKeys = await ListenStream.open(node, bob, 'keychain');
      const aliceKeys = await ListenStream.open(node, token, 'keychain');
      streams.push(room, other, bobKeys, aliceKeys);

      const restored = await runCli([
        'history',
        'restore',
        ...storeArgs,
        '--record',
        'room-r',
        '--version',
        '1',
      ]);
      assert.equal(restored.code, 0, restored.stderr);
      await room.waitUntil((s) => s.updates() === 1, { what: 'the restore announced' });
      assert.deepEqual(await readRecord(node, token, 'room-r'), parts([0, 'r1']));

      const keys = await runCli([
        'history',
        'restore',
        ...storeArgs,
        '--record',
        'keychain',
        '--account',
        'bob',
        '--version',
        '1',
      ]);
      assert.equal(keys.code, 0, keys.stderr);
      await bobKeys.waitUntil((s) => s.updates() === 1, {
        what: "bob's keychain restore announced",
      });

      // Restoring the current version changes nothing and announces nothing;
      // a store after the restores is announced once, as always.
      const same = await runCli([
        'history',
        'restore',
        ...storeArgs,
        '--record',
        'room-r',
        '--version',
        '4',
      ]);
      assert.equal(same.code, 0, same.stderr);
      await store(node, token, 'room-r', parts([0, 'r5']));
      await room.waitUntil((s) => s.updates() === 2, { what: 'the store after the restore' });
      await waitFor(
        () => node.logLines().filter((l) => l.event === 'restore_announced').length === 2,
        { what: 'two restore_announced lines' },
      );
      assert.equal(room.updates(), 2);
      assert.equal(other.updates(), 0);
      assert.equal(aliceKeys.updates(), 0);
      assert.equal(bobKeys.updates(), 1);
    } finally {
      for (const s of streams) s.close();
      await node.kill();
    }
  });

  test('a second signal while requests are under way stops the node at once, with a non-zero status', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const node = await fixture.startNode(`forced-${signal}`);
      // A store whose body never finishes arriving holds the stop open.
      const socket = net.connect(node.port, '127.0.0.1');
      try {
        await new Promise((resolve, reject) => {
          socket.on('connect', resolve);
          socket.on('error', reject);
        });
        socket.on('error', () => {});
        socket.write(
          `POST /api/hereyouare?recordId=room-slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n` +
            'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"parts":[',
        );
        await waitFor(
          async () => {
            const text = (await request(`${node.metricsUrl}/metrics`)).text;
            return /^vondrel_connections_open [1-9]/m.test(text);
          },
          { what: "the slow store's connection" },
        );
        process.kill(node.pid, signal);
        await waitFor(() => node.logLines().some((l) => l.event === 'stopping'), {
          what: 'the first signal taken',
        });
        const status = await node.stop(signal);
        assert.equal(status.signal, null, `${signal}: ${node.stderr}`);
        assert.equal(status.code, 3, `${signal}: ${node.stderr}`);
        const stopped = node.logLines().find((l) => l.event === 'stopped');
        assert.equal(stopped?.forced, true);
      } finally {
        socket.destroy();
        await node.kill();
      }
    }
  });

  test('the data folder is created 0700 and the database 0600; a looser existing folder is warned about', async (t) => {
    if (skipUnless(t, 'sqlite', 'the modes of the SQLite database file')) return;
    const fresh = fixture.dir.join('modes-fresh');
    const node = await fixture.startNode('modes-fresh');
    try {
      assert.equal((await store(node, token, 'room-mode', parts([0, 'm']))).status, 200);
      const mode = async (path) => (await stat(path)).mode & 0o777;
      assert.equal(await mode(fresh), 0o700);
      for (const file of ['vondrel-node.db', 'vondrel-node.db-wal', 'vondrel-node.db-shm']) {
        assert.equal(await mode(`${fresh}/${file}`), 0o600, file);
      }
      assert.ok(!node.logLines().some((l) => l.event === 'warning'), node.stderr);
    } finally {
      await node.kill();
    }
    // [the existing folder's mode, whether the node warns]
    for (const [folderMode, warns] of [
      [0o750, true],
      [0o705, true],
      [0o700, false],
    ]) {
      const name = `modes-${folderMode.toString(8)}`;
      await mkdir(fixture.dir.join(name), { mode: 0o700 });
      await chmod(fixture.dir.join(name), folderMode);
      const again = await fixture.startNode(name);
      try {
        const warning = again
          .logLines()
          .find((l) => l.event === 'warning' && /data folder/.test(l.message));
        assert.equal(Boolean(warning), warns, `${folderMode.toString(8)}: ${again.stderr}`);
        if (warns) assert.equal(warning.mode, `0${folderMode.toString(8)}`);
        assert.equal((await stat(`${fixture.dir.join(name)}/vondrel-node.db`)).mode & 0o777, 0o600);
      } finally {
        await again.kill();
      }
    }
  });
});
