// A temporary folder for a test or a benchmark, removed by remove().

import { chmod, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** A temporary folder, removed by remove(). */
export class TempDir {
  // `prefix` starts the folder's name; `mode` replaces mkdtemp's 0700 (a
  // server running as another user, such as nginx's workers, may need 0755).
  static async create({ prefix = 'vondrel-test-', mode } = {}) {
    const dir = new TempDir(await mkdtemp(join(tmpdir(), prefix)));
    if (mode !== undefined) await chmod(dir.path, mode);
    return dir;
  }

  constructor(path) {
    this.path = path;
  }

  join(...parts) {
    return join(this.path, ...parts);
  }

  async remove() {
    await rm(this.path, { recursive: true, force: true });
  }
}
