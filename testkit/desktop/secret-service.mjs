// A desktop secret store for the whole-program tests: a private session bus
// (dbus-daemon with a configuration of its own: no service activation, so
// nothing starts on it that the test did not start) and gnome-keyring's
// Secret Service on it, its login keyring created and unlocked with a
// password fed on standard input. Both run with the display's private HOME
// and XDG folders, so the keyring file lies inside the display's folder.
//
//   const secrets = await startSecretService(display);
//   try { ... spawn the program with secrets.env ... } finally { await secrets.stop(); }
//
// There is no fallback: when either part cannot start, startSecretService
// throws, and the test fails.

import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { waitFor } from '../wait.mjs';
import { Launched } from './process.mjs';

const run = promisify(execFile);

/** The Secret Service's well-known name on the session bus. */
export const SECRET_SERVICE_NAME = 'org.freedesktop.secrets';

/** How long the bus and the keyring may take to come up on a loaded machine. */
const START_MS = 30000;

function busConfig(socketPath) {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socketPath}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

/**
 * Starts the bus and the Secret Service for `display` (testkit's Display)
 * and waits until the service owns its name. Returns a SecretService; call
 * stop() in every case.
 */
export async function startSecretService(display, { password = 'keyring password' } = {}) {
  const service = new SecretService();
  try {
    await service.start(display, password);
    return service;
  } catch (error) {
    await service.stop();
    throw error;
  }
}

/** Why `launched` is no longer running, with its output; null while it runs. */
function ended(launched) {
  return launched.running() ? null : `it ended early\n${launched.describe()}`;
}

export class SecretService {
  /** The display's environment with DBUS_SESSION_BUS_ADDRESS naming this bus. */
  env = null;
  /** The bus (dbus-daemon) and the keyring (gnome-keyring-daemon), as Launched. */
  bus = null;
  keyring = null;

  async start(display, password) {
    const runtime = display.env.XDG_RUNTIME_DIR;
    const configFile = join(display.folder, 'session-bus.conf');
    await writeFile(configFile, busConfig(join(runtime, 'bus')));
    this.bus = new Launched(
      'dbus-daemon',
      [`--config-file=${configFile}`, '--nofork', '--print-address=1'],
      { env: display.env },
    );
    const address = await waitFor(
      () => {
        const line = this.bus.stdout.split('\n')[0];
        return this.bus.stdout.includes('\n') && line.startsWith('unix:') ? line : null;
      },
      {
        what: 'the session bus to print its address',
        timeoutMs: START_MS,
        stopIf: () => ended(this.bus),
      },
    );
    this.env = { ...display.env, DBUS_SESSION_BUS_ADDRESS: address };

    this.keyring = new Launched(
      'gnome-keyring-daemon',
      ['--foreground', '--unlock', '--components=secrets'],
      { env: this.env, input: password },
    );
    await waitFor(() => this.#nameHasOwner(SECRET_SERVICE_NAME), {
      what: `${SECRET_SERVICE_NAME} on the session bus`,
      timeoutMs: START_MS,
      stopIf: () => ended(this.keyring),
    });
  }

  async #nameHasOwner(name) {
    const { stdout } = await run(
      'dbus-send',
      [
        '--session',
        '--print-reply',
        '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner',
        `string:${name}`,
      ],
      { env: this.env },
    );
    return /boolean true/.test(stdout);
  }

  /** Stops the Secret Service without taking it off the bus: calls to it hang. */
  pause() {
    this.keyring.signalNow('SIGSTOP');
  }

  /** Lets a paused Secret Service run again. */
  resume() {
    this.keyring.signalNow('SIGCONT');
  }

  /** Ends the keyring and the bus, by their ids. */
  async stop() {
    if (this.keyring) {
      this.resume();
      await this.keyring.end();
    }
    await this.bus?.end();
    this.keyring = null;
    this.bus = null;
  }
}
