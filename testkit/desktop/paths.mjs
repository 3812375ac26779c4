// Where the whole-program tests find the programs and keep their artefacts.
// CTest passes them in the environment (see tests/desktop/CMakeLists.txt);
// the defaults fit a build in <repository>/build, so `node --test` also works
// by hand.

import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repository = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const build = join(repository, 'build');

/** The shipped program: reads no arguments. */
export const hubBinary = process.env.VONDREL_HUB || join(build, 'host/vondrel-hub');

/** The test-only variant that lets a WebDriver session drive it when started with --automation. */
export const hubWebDriverBinary =
  process.env.VONDREL_HUB_WEBDRIVER || join(build, 'host/vondrel-hub-webdriver');

/** The folder for files a test keeps for people to look at (screenshots); created on demand. */
export function artifactsDir() {
  const dir = process.env.VONDREL_TEST_ARTIFACTS || join(build, 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * A folder kept between runs for what only costs time to rebuild: the GPU
 * shaders Mesa compiles for the web view's first frames (seconds on a software
 * renderer). Nothing in it changes what a test sees.
 */
export function sharedCacheDir(name) {
  const dir = join(process.env.VONDREL_TEST_CACHE || join(build, 'test-cache'), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}
