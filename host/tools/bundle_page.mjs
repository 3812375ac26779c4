#!/usr/bin/env node
// Build step: bundles the page's module graph (js/main.js and everything it
// imports) into one script, and writes the page that loads it.
//
//   node bundle_page.mjs --www DIR --page TEMPLATE [--esbuild DIR]
//
// DIR is the staged interface folder; its modules stay there as written (the
// tests import them one by one). Written into it:
//   js/main.bundle.js  every module of the graph but js/config.js, which stays
//                      a separate import: it is generated from the deployment
//                      settings, and tests serve their own version of it;
//   index.html         TEMPLATE (the configured page), loading the bundle
//                      instead of js/main.js.
// The bundler is the npm package esbuild, looked up from DIR given with
// --esbuild (default: the working folder). Fails with the bundler's report,
// writing nothing, when a module of the graph is missing or does not parse.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';

const ENTRY = 'js/main.js';
const BUNDLE = 'js/main.bundle.js';
const SEPARATE = new Set(['js/config.js']);
const scriptTag = (src) => `<script type="module" src="${src}"></script>`;

function fail(message) {
  process.stderr.write(`bundle_page: ${message}\n`);
  process.exit(1);
}

function loadEsbuild(from) {
  const require = createRequire(path.join(path.resolve(from), 'package.json'));
  try {
    return require('esbuild');
  } catch {
    fail(`the bundler (npm package esbuild) is not installed under ${from}; run scripts/setup.sh`);
  }
}

const { values: options } = parseArgs({
  options: {
    www: { type: 'string' },
    page: { type: 'string' },
    esbuild: { type: 'string', default: process.cwd() },
  },
});
if (!options.www || !options.page) fail('--www DIR and --page TEMPLATE are required');

const www = path.resolve(options.www);
const template = fs.readFileSync(options.page, 'utf8');
if (!template.includes(scriptTag(ENTRY))) {
  fail(`${options.page} does not load ${ENTRY} as ${scriptTag(ENTRY)}`);
}
const esbuild = loadEsbuild(options.esbuild);

// An import of a module kept separate stays an import, by its path from js/.
const keepSeparate = {
  name: 'keep-separate',
  setup(build) {
    build.onResolve({ filter: /.*/ }, (args) => {
      if (args.kind === 'entry-point') return undefined;
      const target = path
        .relative(www, path.resolve(args.resolveDir, args.path))
        .split(path.sep)
        .join('/');
      if (!SEPARATE.has(target)) return undefined;
      return { path: `./${path.posix.relative('js', target)}`, external: true };
    });
  },
};

let result;
try {
  result = await esbuild.build({
    // Paths in the bundle's comments are relative to the staged folder, so
    // the same modules give the same bundle wherever they are staged.
    absWorkingDir: www,
    entryPoints: [path.join(www, ENTRY)],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    charset: 'utf8',
    write: false,
    logLevel: 'silent',
    outfile: path.join(www, BUNDLE),
    plugins: [keepSeparate],
  });
} catch (error) {
  const report = (error.errors ?? [])
    .map((e) => `${e.location ? `${e.location.file}:${e.location.line}: ` : ''}${e.text}`)
    .join('\n  ');
  fail(`the page's modules do not bundle:\n  ${report || error.message}`);
}

fs.writeFileSync(path.join(www, BUNDLE), result.outputFiles[0].contents);
fs.writeFileSync(
  path.join(www, 'index.html'),
  template.replace(scriptTag(ENTRY), scriptTag(BUNDLE)),
);
