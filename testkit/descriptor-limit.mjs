// Processes that hold many connections (a node with thousands of listen
// streams, nginx, haproxy) need more descriptors than the default soft limit.

import fs from 'node:fs';

/**
 * The [file, args] that run `command ARGS…` with the soft descriptor limit
 * raised to `nofile` (or to the hard limit, if that is lower): the shell's
 * ulimit, then exec, so the process keeps the shell's id. Without `nofile`,
 * the command as it is.
 */
export function withDescriptorLimit(command, args, nofile) {
  if (!nofile) return [command, args];
  return [
    '/bin/sh',
    [
      '-c',
      `ulimit -n ${nofile} 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$0" "$@"`,
      command,
      ...args,
    ],
  ];
}

/** The soft descriptor limit of a running process. */
export function descriptorLimit(pid) {
  const text = fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
  return Number(/^Max open files\s+(\d+)/m.exec(text)[1]);
}
