// The memory of a program as its processes hold it, read from /proc: a
// process tree (a program and everything it started), processes that left
// the tree but name a folder of the run on their command lines (a browser's
// crash handlers), and two figures over them:
//
//   PSS        `Pss:` of /proc/PID/smaps_rollup, summed: each page shared
//              with N processes counts 1/N, so it falls when other programs
//              on the machine map the same files;
//   footprint  every physical page any of the processes maps, counted once
//              (/proc/PID/pagemap, whose frame numbers only root reads; null
//              otherwise): what the tree occupies by itself.
//
//   const tree = treeMemory(program.pid, processesNaming(profileDir));
//   tree.pssKb, tree.footprintKb, tree.processes (pid, kind, pssKb each)

import fs from 'node:fs';
import path from 'node:path';

/** The parent of every process now running: Map pid → parent pid. */
export function parentsByPid() {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The command name may hold spaces and parentheses: fields follow the last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // exited meanwhile
    }
  }
  return parents;
}

/** `root` and all its living descendants, root first. */
export function descendants(root) {
  const parents = parentsByPid();
  const family = [root];
  for (let i = 0; i < family.length; ++i) {
    for (const [pid, parent] of parents) if (parent === family[i]) family.push(pid);
  }
  return family.filter((pid) => parents.has(pid));
}

/**
 * Processes (other than this one) whose command line names `fragment`, a
 * folder of this run: helpers a browser starts outside its own tree.
 */
export function processesNaming(fragment) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(fragment))
        found.push(Number(entry));
    } catch {
      // exited meanwhile
    }
  }
  return found;
}

/** Sends SIGKILL to each of `pids` still running. */
export function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
}

/** What a process is: Chromium's --type (and utility sub-type), else its program's name. */
export function processKind(pid) {
  try {
    // Chromium rewrites its command line into one space-separated string.
    const line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ').trim();
    const type = line.match(/ --type=(\S+)/);
    const subType = line.match(/ --utility-sub-type=(\S+)/);
    if (type) return type[1] + (subType ? `:${subType[1]}` : '');
    return path.basename(line.split(' ')[0]);
  } catch {
    return '?';
  }
}

/**
 * Resident and proportional set sizes (KiB) summed over `pids`, from
 * smaps_rollup; throws if one of them has gone.
 */
export function rollup(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    rss += Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
    pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
  }
  return { rssKiB: rss, pssKiB: pss };
}

/**
 * PSS of `root`'s process tree and of `others` (kB), with each process's
 * share; a process that exits meanwhile is left out.
 */
export function treePss(root, others = []) {
  const processes = [];
  let pssKb = 0;
  for (const pid of new Set([...descendants(root), ...others])) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = Number(text.match(/^Pss:\s+(\d+) kB/m)[1]);
      pssKb += kb;
      processes.push({ pid, kind: processKind(pid), pssKb: kb });
    } catch {
      // exited meanwhile, or a kernel thread
    }
  }
  return { pssKb, processes };
}

/**
 * Resident pages of `pids` counted once each (kB): what they occupy by
 * themselves, steady whatever else maps the same libraries. Null without
 * root, where every frame number reads as zero.
 */
export function footprintKb(pids) {
  const frames = new Set();
  const chunkPages = 65536;
  const buffer = Buffer.alloc(chunkPages * 8);
  for (const pid of pids) {
    let smaps;
    let pagemap;
    try {
      smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      pagemap = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // exited meanwhile
    }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (header) {
          // Beyond the user address space ([vsyscall]): nothing of ours.
          range =
            header[1].length > 12
              ? null
              : [parseInt(header[1], 16) / 4096, parseInt(header[2], 16) / 4096];
          continue;
        }
        if (!range || !line.startsWith('Rss:')) continue;
        if (parseInt(line.slice(4), 10) > 0) {
          for (let page = range[0]; page < range[1]; page += chunkPages) {
            const count = Math.min(chunkPages, range[1] - page);
            const read = fs.readSync(pagemap, buffer, 0, count * 8, page * 8);
            for (let off = 0; off + 8 <= read; off += 8) {
              const high = buffer.readUInt32LE(off + 4);
              if (!(high & 0x80000000)) continue; // not present
              const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(off);
              if (frame) frames.add(frame);
            }
          }
        }
        range = null;
      }
    } catch {
      // exited meanwhile
    } finally {
      fs.closeSync(pagemap);
    }
  }
  return frames.size ? frames.size * 4 : null;
}

/** PSS of `root`'s tree and `others` with each process's share, and their footprint (kB). */
export function treeMemory(root, others = []) {
  const { pssKb, processes } = treePss(root, others);
  return { pssKb, footprintKb: footprintKb(processes.map((p) => p.pid)), processes };
}
