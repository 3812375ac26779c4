#!/usr/bin/env node
// What following many chats costs the desktop program while nothing
// arrives: the program unlocked with a keychain of one chat, then of 50
// (every chat followed on its listen streams), one room open, left idle.
// Reported per keychain size: PSS of the program's process tree after the
// idle time, and the CPU time the tree used during it; then the ratios of
// 50 chats to 1 chat, measured in the same run on the same nodes.
//
// Everything runs on a private X display with private HOME/XDG folders and
// three local nodes on loopback; every process started here is stopped here.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { derivedKeys, storeFor } from '../../testkit/browser/chat-page.mjs';
import { NodeTrio } from '../../testkit/nodes.mjs';
import { LABEL_OPTION, parseOptions } from '../../testkit/options.mjs';
import { descendants, treePss } from '../../testkit/process-memory.mjs';
import { storedMessage } from '../../testkit/stored-message.mjs';
import { summary } from '../../testkit/statistics.mjs';
import { waitFor } from '../../testkit/wait.mjs';
import { startDisplay } from '../../testkit/desktop/display.mjs';
import { startWebDriver } from '../../testkit/desktop/webdriver.mjs';
import { argsForNodes } from '../../testkit/desktop/test-nodes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const KEYCHAIN_SALT = 'Dorevazi_Lockbox_Seed_Mix1';
const PROGRAM_ORIGIN = 'vondrel://localhost';
const STEP_TIMEOUT_MS = 60000;

const options = parseOptions(process.argv.slice(2), {
  usage:
    'usage: run.mjs [--chats N] [--idle-seconds S] [--settle-seconds S] [--rounds N]\n' +
    '               [--hub-dir DIR] [--out DIR] [--label NAME]',
  options: {
    chats: { type: 'integer', default: 50, min: 2, max: 256 },
    'idle-seconds': { type: 'number', default: 60, min: 5, max: 600 },
    // after the unlock, for the first reads of every chat to end
    'settle-seconds': { type: 'number', default: 20, min: 0, max: 120 },
    rounds: { type: 'integer', default: 1, min: 1, max: 5 },
    'hub-dir': { type: 'path', default: path.join(repoRoot, 'build/host') },
    out: { type: 'path', default: path.join(repoRoot, 'build/bench-results') },
    label: LABEL_OPTION,
  },
});
process.env.VONDREL_HUB_WEBDRIVER ??= path.join(options.hubDir, 'vondrel-hub-webdriver');

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// CPU ticks (user + system) of the processes now in `pid`'s tree.
function treeTicks(pid) {
  let ticks = 0;
  for (const member of descendants(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${member}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return ticks;
}

async function keychainOf(trio, token, master, count) {
  const rooms = [];
  for (let k = 1; k <= count; k++) {
    const room = { id: randomUUID(), name: `Chat ${k}`, savedPass: `chat ${k} password` };
    const { encKey } = await derivedKeys(room.savedPass, room.id);
    const saved = await storeFor(trio.urls, token).save(
      room.id,
      { messages: [storedMessage(`hello ${k}`, 'bench')], lastActive: Date.now() },
      encKey,
    );
    assert.equal(saved.ok, true);
    rooms.push(room);
  }
  const keychain = await storeFor(trio.urls, token).save(
    'keychain',
    rooms,
    (await derivedKeys(master, KEYCHAIN_SALT)).encKey,
  );
  assert.equal(keychain.ok, true);
}

// One program unlocked with `count` chats, the first open, left idle.
async function measure(display, trio, count) {
  const master = `bench master ${count}`;
  const token = await trio.token(`idle-${count}-${randomUUID().slice(0, 8)}`);
  await keychainOf(trio, token, master, count);
  const driver = await startWebDriver(display.env);
  try {
    const program = await driver.newSession(process.env.VONDREL_HUB_WEBDRIVER, [
      '--automation',
      ...(await argsForNodes(display.folder, trio.urls)),
    ]);
    await program.waitForPageLoad();
    const find = (selector) => program.findElement(selector);
    const shown = (selector) => find(selector).then((element) => element.isDisplayed());
    const until = (check, what) => waitFor(check, { what, timeoutMs: STEP_TIMEOUT_MS });
    await until(() => shown('#login-modal'), 'the token card');
    await (await find('#manual-token-input')).sendKeys(token + '\uE007');
    await until(() => shown('#unlock-container'), 'the unlock card');
    await (await find('#master-password')).sendKeys(master + '\uE007');
    await until(
      () =>
        program.executeScript(
          `return document.querySelectorAll('.chat-list-item').length === ${count}`,
        ),
      'the chats listed',
    );
    await (await find('.chat-list-item')).click();
    await until(() => shown('#handle-container'), 'the name card');
    await (await find('#handle-input')).sendKeys('bench\uE007');
    await until(() => shown('#chat-app'), 'the room shown');
    await sleep(options.settleSeconds * 1000);

    const pid = program.program.pid;
    const ticksBefore = treeTicks(pid);
    await sleep(options.idleSeconds * 1000);
    const cpuSeconds = (treeTicks(pid) - ticksBefore) / TICKS_PER_SECOND;
    const pssMb = treePss(pid).pssKb / 1024;
    await program.delete();
    return { chats: count, pssMb, cpuSeconds };
  } finally {
    await driver.stop();
  }
}

const display = await startDisplay();
const trio = await NodeTrio.start({ allowOrigins: [PROGRAM_ORIGIN] });
const results = { 1: [], [options.chats]: [] };
try {
  for (let round = 1; round <= options.rounds; round++)
    for (const count of [1, options.chats]) {
      const result = await measure(display, trio, count);
      results[count].push(result);
      console.log(
        `round ${round}, ${count} chat(s): PSS ${result.pssMb.toFixed(1)} MB, ` +
          `CPU ${result.cpuSeconds.toFixed(2)} s over ${options.idleSeconds} s idle`,
      );
    }
} finally {
  await trio.stop();
  await display.stop();
}

const median = (list, key) => summary(list.map((r) => r[key])).median;
const one = { pss: median(results[1], 'pssMb'), cpu: median(results[1], 'cpuSeconds') };
const many = {
  pss: median(results[options.chats], 'pssMb'),
  cpu: median(results[options.chats], 'cpuSeconds'),
};
const report = {
  idleSeconds: options.idleSeconds,
  rounds: options.rounds,
  oneChat: one,
  manyChats: { chats: options.chats, ...many },
  pssRatio: many.pss / one.pss,
};
console.log(
  `PSS ${options.chats} chats / 1 chat: ${report.pssRatio.toFixed(3)} ` +
    `(${many.pss.toFixed(1)} / ${one.pss.toFixed(1)} MB); ` +
    `CPU while idle: ${many.cpu.toFixed(2)} s and ${one.cpu.toFixed(2)} s`,
);
fs.mkdirSync(options.out, { recursive: true });
const file = path.join(options.out, `idle_chats${options.label ? '-' + options.label : ''}.json`);
fs.writeFileSync(file, JSON.stringify(report, null, 2) + '\n');
console.log(`written ${file}`);
