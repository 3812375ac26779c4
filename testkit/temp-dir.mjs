// A temporary folder for a test or a benchmark, removed by remove().

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** A temporary folder, removed by remove(). */
export class TempDir {
  static async create() {
    return new TempDir(await mkdtemp(join(tmpdir(), 'vondrel-test-')));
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
