// The web app at /app: a folder's files with their content types, its
// index.html for the folder itself, and nothing outside the folder.

import assert from 'node:assert/strict';
import { mkdir, symlink, writeFile } from 'node:fs/promises';
import { before, describe, test } from 'node:test';

import { rawExchange, rawStatus, request } from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';

const OUTSIDE = 'TOP-SECRET-OUTSIDE-THE-APP-FOLDER';
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0x10]);

describe('the web app folder', () => {
  const fixture = useNodeFixture();
  let node;

  before(async () => {
    const { dir } = fixture;
    const app = dir.join('app');
    await mkdir(dir.join('app', 'js'), { recursive: true });
    await mkdir(dir.join('app', 'css'));
    await mkdir(dir.join('app', 'icons'));
    await writeFile(dir.join('app', 'index.html'), '<!doctype html><title>index</title>');
    await writeFile(dir.join('app', 'js', 'main.js'), 'console.log("main");');
    await writeFile(dir.join('app', 'css', 'style.css'), 'body { color: red }');
    await writeFile(dir.join('app', 'icons', 'icon.png'), PNG);
    await writeFile(dir.join('app', 'js', 'argon2.wasm'), Buffer.from([0, 0x61, 0x73, 0x6d]));
    await writeFile(dir.join('app', 'file with space.txt'), 'spaced');
    await writeFile(dir.join('app', '.hidden'), OUTSIDE);
    await writeFile(dir.join('secret.txt'), OUTSIDE);
    await symlink(dir.join('secret.txt'), dir.join('app', 'link-out.txt'));
    await symlink(dir.path, dir.join('app', 'dir-out'));
    node = await fixture.startNode('data', { args: ['--serve-app', app] });
  });

  test('serves each file with its content type', async () => {
    const cases = [
      ['/app/', 'text/html', '<!doctype html><title>index</title>'],
      ['/app/index.html', 'text/html', '<!doctype html><title>index</title>'],
      ['/app/js/main.js', 'text/javascript', 'console.log("main");'],
      ['/app/css/style.css', 'text/css', 'body { color: red }'],
      ['/app/file%20with%20space.txt', 'text/plain', 'spaced'],
      ['/app/?join=room-123', 'text/html', '<!doctype html><title>index</title>'],
      ['/app/icons/icon.png', 'image/png', PNG],
      ['/app/js/argon2.wasm', 'application/wasm', Buffer.from([0, 0x61, 0x73, 0x6d])],
    ];
    for (const [path, type, content] of cases) {
      const answer = await request(`${node.url}${path}`);
      assert.equal(answer.status, 200, path);
      assert.equal(answer.headers['content-type'].split(';')[0], type, path);
      if (Buffer.isBuffer(content)) assert.deepEqual(answer.body, content, path);
      else assert.equal(answer.text, content, path);
      assert.equal(answer.headers['content-security-policy'], "frame-ancestors 'none'", path);
      assert.equal(answer.headers['x-frame-options'], 'DENY', path);
    }
    const head = await request(`${node.url}/app/js/main.js`, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String('console.log("main");'.length));
    assert.equal(head.body.length, 0);
  });

  test('/app leads to /app/ with its query kept', async () => {
    for (const [path, location] of [
      ['/app', '/app/'],
      ['/app?join=abc-123', '/app/?join=abc-123'],
    ]) {
      const answer = await request(`${node.url}${path}`);
      assert.equal(answer.status, 301, path);
      assert.equal(answer.headers.location, location);
    }
    // Followed as a browser follows it, it gives index.html.
    const followed = await fetch(`${node.url}/app?join=abc`);
    assert.equal(followed.status, 200);
    assert.equal(await followed.text(), '<!doctype html><title>index</title>');
  });

  test('nothing outside the folder, nor hidden, is served', async () => {
    const attempts = [
      '/app/../secret.txt',
      '/app/..%2fsecret.txt',
      '/app/%2e%2e/secret.txt',
      '/app/%2E%2E%2Fsecret.txt',
      '/app/js/../../secret.txt',
      '/app/js/..%2F..%2Fsecret.txt',
      '/app/.hidden',
      '/app/%2ehidden',
      '/app/link-out.txt',
      '/app/dir-out/secret.txt',
      '/app//etc/passwd',
      '/app/%2fetc%2fpasswd',
      '/app/..\\secret.txt',
      '/app/js%5c..%5c..%5csecret.txt',
      '/app/index.html%00.png',
      '/app/nope.js',
      '/app/js/',
    ];
    for (const path of attempts) {
      // Raw, so that no client tidies the path first.
      const raw = await rawExchange(
        node.port,
        `GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`,
      );
      const status = rawStatus(raw);
      assert.ok(status === 400 || status === 404, `${path}: ${status}`);
      assert.ok(!raw.includes(OUTSIDE), `${path} leaked a file`);
      assert.ok(!raw.includes('root:'), `${path} leaked /etc/passwd`);
    }
  });

  test('only GET and HEAD; and without --serve-app there is no /app', async () => {
    const posted = await request(`${node.url}/app/index.html`, { method: 'POST', body: 'x' });
    assert.equal(posted.status, 405);
    const bare = await fixture.startNode('bare');
    try {
      assert.equal((await request(`${bare.url}/app/`)).status, 404);
    } finally {
      await bare.kill();
    }
  });
});
