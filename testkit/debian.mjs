// What is installed on the machine, for the record a benchmark writes.
import { spawnSync } from 'node:child_process';

/** The installed version of the Debian package `name`, or null. */
export function debianVersion(name) {
  const result = spawnSync('dpkg-query', ['-W', '-f', '${Version}', name], { encoding: 'utf8' });
  return result.status === 0 ? result.stdout.trim() || null : null;
}
