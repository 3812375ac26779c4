// The Debian packages: cpack builds both from this build tree into a
// temporary folder. The node's package is checked (control fields, files,
// the unit against its user, settings and secret), unpacked into a scratch
// root with dpkg -x, and its installed binary started the way the unit starts
// it; its --help is held to the settings the README and the installed
// settings file document. The desktop program's package is unpacked too and
// its desktop entry, icons and metadata validated.
//
// Environment: CPACK, VONDREL_CPACK_CONFIG (the build's CPackConfig.cmake),
// VONDREL_VERSION, VONDREL_APP_ID, VONDREL_NODE_README.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { access, constants, mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

const { CPACK, VONDREL_CPACK_CONFIG, VONDREL_VERSION, VONDREL_APP_ID, VONDREL_NODE_README } =
  process.env;
for (const [name, value] of Object.entries({
  CPACK,
  VONDREL_CPACK_CONFIG,
  VONDREL_VERSION,
  VONDREL_APP_ID,
  VONDREL_NODE_README,
})) {
  if (!value) throw new Error(`set ${name}`);
}

const work = mkdtempSync(join(tmpdir(), 'vondrel-packages-'));
const nodeRoot = join(work, 'node-root');
const hubRoot = join(work, 'hub-root');
// testkit/nodes.mjs runs the binary the node package installs.
process.env.VONDREL_NODE = join(nodeRoot, 'usr/bin/vondrel-node');
const { NodeProcess, issueToken, runCli } = await import('../../testkit/nodes.mjs');
const { parts, readRecord, request, store } = await import('../../testkit/node-api.mjs');

const execFileAsync = promisify(execFile);
/** Runs a program to completion; resolves to { code, stdout, stderr }, never throws on a status. */
async function run(program, args, { timeout = 30000, env = {} } = {}) {
  try {
    const { stdout, stderr } = await execFileAsync(program, args, {
      timeout,
      maxBuffer: 16 * 1024 * 1024,
      env: { ...process.env, ...env },
    });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (error.code === undefined || typeof error.code === 'string') throw error;
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

async function mustRun(program, args, options) {
  const result = await run(program, args, options);
  assert.equal(result.code, 0, `${program} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

/** The control fields of a package: name → value. */
async function controlFields(deb) {
  const text = await mustRun('dpkg-deb', ['-f', deb]);
  const fields = {};
  for (const line of text.split('\n')) {
    const match = /^([A-Za-z-]+): (.*)$/.exec(line);
    if (match) fields[match[1]] = match[2];
  }
  return fields;
}

/** The package's files: path (without the leading '.') → { mode, owner }. */
async function packageFiles(deb) {
  const files = new Map();
  for (const line of (await mustRun('dpkg-deb', ['-c', deb])).split('\n')) {
    const match = /^(\S+) (\S+)\s+\d+ \S+ \S+ \.(\/\S*)$/.exec(line);
    if (match) files.set(match[3], { mode: match[1], owner: match[2] });
  }
  return files;
}

/** A unit file's settings: key → list of values, in order. */
function unitSettings(text) {
  const settings = new Map();
  for (const line of text.split('\n')) {
    const match = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (!match) continue;
    if (!settings.has(match[1])) settings.set(match[1], []);
    settings.get(match[1]).push(match[2]);
  }
  return settings;
}

/** A node settings file's lines, `name = value`, active ones and those commented out. */
function settingsFileLines(text) {
  const active = new Map();
  const mentioned = new Set();
  for (const line of text.split('\n')) {
    const match = /^(#\s*)?([a-z][a-z0-9-]*)\s*=\s*(\S.*)$/.exec(line.trim());
    if (!match) continue;
    mentioned.add(match[2]);
    if (!match[1]) active.set(match[2], match[3]);
  }
  return { active, mentioned };
}

/** A path of the installed system, inside a scratch root. */
function inRoot(root, path) {
  return join(root, path);
}

/** Width and height from a PNG file's header. */
async function pngSize(path) {
  const bytes = await readFile(path);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${path} is not a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

const packages = {};

before(async () => {
  const arch = (await mustRun('dpkg', ['--print-architecture'])).trim();
  const out = join(work, 'out');
  await mustRun(CPACK, ['-G', 'DEB', '--config', VONDREL_CPACK_CONFIG, '-B', out], {
    timeout: 300000,
  });
  const built = (await readdir(out)).filter((name) => name.endsWith('.deb')).sort();
  const expected = {
    node: `vondrel-node_${VONDREL_VERSION}_${arch}.deb`,
    hub: `vondrel-hub_${VONDREL_VERSION}_${arch}.deb`,
  };
  assert.deepEqual(built, [expected.hub, expected.node]);
  for (const [name, file] of Object.entries(expected)) packages[name] = join(out, file);
  await mustRun('dpkg-deb', ['-x', packages.node, nodeRoot]);
  await mustRun('dpkg-deb', ['-x', packages.hub, hubRoot]);
});

after(async () => {
  await rm(work, { recursive: true, force: true });
});

describe('the node package', () => {
  test('names its version, section and the libraries it links', async () => {
    const fields = await controlFields(packages.node);
    assert.equal(fields.Package, 'vondrel-node');
    assert.equal(fields.Version, VONDREL_VERSION);
    assert.equal(fields.Section, 'net');
    const depends = fields.Depends.split(',').map((d) => d.trim());
    for (const library of [/^libc6 /, /^libssl3 /, /^libsqlite3-0 /, /^libstdc\+\+6 /]) {
      assert.ok(
        depends.some((d) => library.test(d)),
        `Depends lacks ${library}: ${fields.Depends}`,
      );
    }
    assert.ok(depends.includes('systemd | systemd-standalone-sysusers | systemd-sysusers'));
    const version = await runCli(['--version']);
    assert.equal(version.stdout.trim(), `vondrel-node ${VONDREL_VERSION}`);
  });

  test('holds the binary, the unit, its user, the settings and the maintainer scripts', async () => {
    const files = await packageFiles(packages.node);
    const expected = [
      ['/usr/bin/vondrel-node', '-rwxr-xr-x'],
      ['/usr/lib/systemd/system/vondrel-node.service', '-rw-r--r--'],
      ['/usr/lib/sysusers.d/vondrel-node.conf', '-rw-r--r--'],
      ['/etc/vondrel-node/node.conf', '-rw-r--r--'],
      ['/usr/share/doc/vondrel-node/README.md', '-rw-r--r--'],
    ];
    for (const [path, mode] of expected) {
      assert.deepEqual(files.get(path), { mode, owner: 'root/root' }, path);
    }
    for (const [path, file] of files) {
      assert.equal(file.owner, 'root/root', path);
      if (!file.mode.startsWith('d')) assert.match(path, /^\/(usr|etc)\//);
    }

    const control = join(work, 'node-control');
    await mustRun('dpkg-deb', ['-e', packages.node, control]);
    assert.equal(
      (await readFile(join(control, 'conffiles'), 'utf8')).trim(),
      '/etc/vondrel-node/node.conf',
    );
    for (const script of ['postinst', 'prerm', 'postrm']) {
      assert.equal((await stat(join(control, script))).mode & 0o777, 0o755, script);
      await mustRun('sh', ['-n', join(control, script)]);
    }

    // postinst on the scratch root (DPKG_ROOT) creates the unit's user there,
    // a system user whose home is the unit's state folder.
    await mustRun('sh', [join(control, 'postinst'), 'configure'], { env: { DPKG_ROOT: nodeRoot } });
    const passwd = await readFile(inRoot(nodeRoot, '/etc/passwd'), 'utf8');
    const account = /^vondrel-node:x:(\d+):(\d+):[^:\n]*:([^:\n]*):([^:\n]*)$/m.exec(passwd);
    assert.ok(account, passwd);
    assert.ok(Number(account[1]) < 1000, `uid ${account[1]} is not a system user's`);
    assert.deepEqual(account.slice(3), ['/var/lib/vondrel-node', '/usr/sbin/nologin']);
    assert.match(await readFile(inRoot(nodeRoot, '/etc/group'), 'utf8'), /^vondrel-node:x:\d+:$/m);
  });

  test('has a unit that runs it as its own user, hardened, on the installed settings', async () => {
    const unitText = await readFile(
      inRoot(nodeRoot, '/usr/lib/systemd/system/vondrel-node.service'),
      'utf8',
    );
    const unit = unitSettings(unitText);

    // systemd reads every line of it (no unknown key, no value it ignores);
    // the copy checked names the binary in the scratch root.
    const copy = join(work, 'verify', 'vondrel-node.service');
    await mkdir(join(work, 'verify'));
    await writeFile(copy, unitText.replaceAll('/usr/bin/vondrel-node', process.env.VONDREL_NODE));
    const verified = await run('systemd-analyze', ['verify', '--man=no', copy]);
    assert.deepEqual(
      [verified.code, verified.stdout + verified.stderr],
      [0, ''],
      'systemd-analyze',
    );

    const one = (key) => {
      assert.equal(unit.get(key)?.length, 1, `${key} once in the unit`);
      return unit.get(key)[0];
    };
    const sysusers = await readFile(
      inRoot(nodeRoot, '/usr/lib/sysusers.d/vondrel-node.conf'),
      'utf8',
    );
    const user = /^u (\S+) /m.exec(sysusers)?.[1];
    assert.equal(one('User'), user);
    assert.equal(one('Group'), user);
    assert.equal(one('StateDirectory'), 'vondrel-node');
    assert.equal(one('StateDirectoryMode'), '0700');
    for (const [key, value] of [
      ['Restart', 'on-failure'],
      ['NoNewPrivileges', 'yes'],
      ['ProtectSystem', 'strict'],
      ['ProtectHome', 'yes'],
      ['PrivateTmp', 'yes'],
      ['PrivateDevices', 'yes'],
      ['CapabilityBoundingSet', ''],
      ['WantedBy', 'multi-user.target'],
    ]) {
      assert.equal(one(key), value, key);
    }

    // Every path the unit's commands name is one the package installs, and
    // the settings keep the node's files in the state folder.
    const start = one('ExecStart').split(' ');
    assert.deepEqual(start, [
      '/usr/bin/vondrel-node',
      'serve',
      '--config',
      '/etc/vondrel-node/node.conf',
    ]);
    const settings = settingsFileLines(
      await readFile(inRoot(nodeRoot, '/etc/vondrel-node/node.conf'), 'utf8'),
    ).active;
    assert.equal(settings.get('data'), '/var/lib/vondrel-node');
    const pre = one('ExecStartPre').split(' ');
    assert.deepEqual(pre, [
      '/usr/bin/vondrel-node',
      'secret',
      'create',
      '--if-missing',
      settings.get('secret-file'),
    ]);
    assert.match(settings.get('secret-file'), /^\/var\/lib\/vondrel-node\/[^/]+$/);
  });

  test('installed in a scratch root, starts as the unit starts it and serves', async () => {
    const unit = unitSettings(
      await readFile(inRoot(nodeRoot, '/usr/lib/systemd/system/vondrel-node.service'), 'utf8'),
    );
    const config = inRoot(nodeRoot, '/etc/vondrel-node/node.conf');
    const settings = settingsFileLines(await readFile(config, 'utf8')).active;
    // What systemd does before the unit's commands: the state folder, 0700.
    await mkdir(inRoot(nodeRoot, '/var/lib/vondrel-node'), { recursive: true, mode: 0o700 });
    const secretFile = inRoot(nodeRoot, settings.get('secret-file'));
    const pre = unit.get('ExecStartPre')[0].split(' ').slice(1, -1).concat(secretFile);

    // The start-up step makes the secret on the first start and keeps it after.
    const first = await runCli(pre);
    assert.equal(first.code, 0, first.stderr);
    assert.equal((await stat(secretFile)).mode & 0o777, 0o600);
    const secret = await readFile(secretFile);
    const again = await runCli(pre);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(await readFile(secretFile), secret);

    // ExecStart's command on the installed settings file; the command line
    // moves the listener to an ephemeral port and the files into the root.
    const argv = unit.get('ExecStart')[0].split(' ').slice(1);
    argv[argv.indexOf('--config') + 1] = config;
    argv.push('--listen', '127.0.0.1:0');
    argv.push('--data', inRoot(nodeRoot, settings.get('data')));
    argv.push('--secret-file', secretFile);
    const node = await NodeProcess.spawnWith(argv);
    try {
      const health = await request(`${node.url}/healthz`);
      assert.equal(health.status, 200);
      assert.deepEqual(health.json(), { status: 'ok' });

      const token = await issueToken(secretFile, 'alice');
      const payload = parts([0, 'c2hhcmUtMA'], [2, 'c2hhcmUtMg']);
      const stored = await store(node, token, 'room-packaged', payload);
      assert.equal(stored.status, 200, stored.text);
      assert.deepEqual(stored.json(), { ok: true, version: 1 });
      assert.deepEqual(await readRecord(node, token, 'room-packaged'), payload);
      await access(inRoot(nodeRoot, '/var/lib/vondrel-node/vondrel-node.db'), constants.R_OK);
    } finally {
      const exit = await node.stop('SIGTERM');
      assert.deepEqual(exit, { code: 0, signal: null }, node.stderr);
    }
  });

  test('--help lists every setting; the README and the installed settings file name the same', async () => {
    const help = await runCli(['serve', '--help']);
    assert.equal(help.code, 0);
    const fromHelp = new Set(
      [...help.stdout.matchAll(/^ {2}--([a-z][a-z0-9-]*)/gm)].map((m) => m[1]),
    );
    assert.ok(fromHelp.delete('config'), '--config is in --help');

    const readme = await readFile(VONDREL_NODE_README, 'utf8');
    const fromReadme = new Set();
    for (const row of readme.split('\n').filter((line) => line.startsWith('| `--'))) {
      const cell = row.split('|')[1];
      for (const m of cell.matchAll(/--([a-z][a-z0-9-]*)/g)) fromReadme.add(m[1]);
    }
    assert.deepEqual([...fromReadme].sort(), [...fromHelp].sort(), 'README options table');

    const installed = settingsFileLines(
      await readFile(inRoot(nodeRoot, '/etc/vondrel-node/node.conf'), 'utf8'),
    ).mentioned;
    assert.deepEqual([...installed].sort(), [...fromHelp].sort(), '/etc/vondrel-node/node.conf');

    // Each command's own --help answers with the usage of every command.
    for (const args of [
      ['token', 'issue'],
      ['secret', 'create'],
      ['history', 'list'],
    ]) {
      const answer = await runCli([...args, '--help']);
      assert.equal(answer.code, 0, args.join(' '));
      assert.ok(answer.stdout.includes(`vondrel-node ${args.join(' ')}`), args.join(' '));
    }
  });
});

describe('the desktop program package', () => {
  test('names the libraries it links', async () => {
    const fields = await controlFields(packages.hub);
    assert.equal(fields.Package, 'vondrel-hub');
    assert.equal(fields.Version, VONDREL_VERSION);
    assert.equal(fields.Section, 'net');
    assert.match(fields.Recommends, /\bgnome-keyring\b/);
    for (const library of [
      /\blibgtk-3-0 /,
      /\blibwebkit2gtk-4\.1-0 /,
      /\blibcurl4 /,
      /\blibsecret-1-0 /,
    ]) {
      assert.match(fields.Depends, library);
    }
  });

  test('installs the program, a valid desktop entry, its icons and valid metadata', async () => {
    const entryPath = inRoot(hubRoot, `/usr/share/applications/${VONDREL_APP_ID}.desktop`);
    const validation = await run('desktop-file-validate', [entryPath]);
    assert.deepEqual(
      [validation.code, validation.stdout + validation.stderr],
      [0, ''],
      'desktop-file-validate',
    );
    const entry = unitSettings(await readFile(entryPath, 'utf8'));
    const program = inRoot(hubRoot, `/usr/bin/${entry.get('Exec')[0].split(' ')[0]}`);
    assert.ok((await stat(program)).mode & 0o111, `${program} is not executable`);
    assert.equal(entry.get('Icon')[0], VONDREL_APP_ID);

    const icons = inRoot(hubRoot, '/usr/share/icons/hicolor');
    for (const size of [16, 24, 32, 48, 64, 256]) {
      const icon = join(icons, `${size}x${size}/apps/${VONDREL_APP_ID}.png`);
      assert.deepEqual(await pngSize(icon), [size, size], icon);
    }
    const svg = await readFile(join(icons, `scalable/apps/${VONDREL_APP_ID}.svg`), 'utf8');
    assert.match(svg, /<svg[\s>]/);

    const metainfo = inRoot(hubRoot, `/usr/share/metainfo/${VONDREL_APP_ID}.metainfo.xml`);
    const appstream = await run('appstreamcli', ['validate', '--no-net', metainfo]);
    assert.equal(appstream.code, 0, appstream.stdout + appstream.stderr);
    const text = await readFile(metainfo, 'utf8');
    assert.ok(
      text.includes(`<launchable type="desktop-id">${VONDREL_APP_ID}.desktop</launchable>`),
    );
    assert.ok(text.includes(`<release version="${VONDREL_VERSION}"`));
  });
});
