#!/usr/bin/env node
// The storage node's benchmarks, each measured against a reference server in
// the same run (see bench/README.md):
//
//   node bench/node/run.mjs reads|stores|fanout|scaleout|all [options]
//
// Each writes a table to standard output and node_<name>.json / .txt to the
// results folder.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { writeResults } from './common.mjs';
import { benchFanout, fanoutOptions } from './fanout.mjs';
import { benchReads, readsOptions } from './reads.mjs';
import { benchScaleout, scaleoutOptions } from './scaleout.mjs';
import { benchStores, storesOptions } from './stores.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(here, '../../build');

const commonOptions = {
  'node-binary': {
    type: 'string',
    default: path.join(build, 'node/vondrel-node'),
    help: 'the vondrel-node to measure',
  },
  out: { type: 'string', default: path.join(build, 'bench-results'), help: 'results folder' },
  'server-threads': {
    type: 'string',
    default: String(Math.min(os.availableParallelism(), 8)),
    help: 'vondrel-node --threads, and as many nginx workers',
  },
  label: { type: 'string', default: '', help: 'appended to the result file names' },
  help: { type: 'boolean', default: false },
};
const benchmarks = {
  reads: { options: readsOptions, run: benchReads },
  stores: { options: storesOptions, run: benchStores },
  fanout: { options: fanoutOptions, run: benchFanout },
  scaleout: { options: scaleoutOptions, run: benchScaleout },
};

function usage(names) {
  const lines = ['usage: node bench/node/run.mjs reads|stores|fanout|scaleout|all [options]', ''];
  const describe = (options) => {
    for (const [name, spec] of Object.entries(options)) {
      if (name === 'help') continue;
      lines.push(
        `  --${name.padEnd(18)} ${spec.help ?? ''}${spec.default !== undefined ? ` (default ${spec.default})` : ''}`,
      );
    }
  };
  describe(commonOptions);
  for (const name of names) {
    lines.push('', `${name}:`);
    describe(benchmarks[name].options);
  }
  return lines.join('\n');
}

const which = process.argv[2];
const names = which === 'all' ? Object.keys(benchmarks) : benchmarks[which] ? [which] : null;
if (!names) {
  console.error(usage(Object.keys(benchmarks)));
  process.exit(2);
}
const spec = { ...commonOptions };
for (const name of names) Object.assign(spec, benchmarks[name].options);
const parseSpec = Object.fromEntries(
  Object.entries(spec).map(([k, { type, default: d }]) => [k, { type, default: d }]),
);
let values;
try {
  ({ values } = parseArgs({ args: process.argv.slice(3), options: parseSpec, strict: true }));
} catch (error) {
  console.error(`${error.message}\n\n${usage(names)}`);
  process.exit(2);
}
if (values.help) {
  console.log(usage(names));
  process.exit(0);
}

const common = {
  here,
  binary: path.resolve(values['node-binary']),
  threads: Number(values['server-threads']),
};
let failed = false;
for (const name of names) {
  console.log(`\n== node ${name} ==`);
  try {
    const { name: file, result, text } = await benchmarks[name].run(values, common);
    const saved = writeResults(
      values.out,
      values.label ? `${file}-${values.label}` : file,
      result,
      text,
    );
    console.log(`\n${text}\n\n(${saved})`);
  } catch (error) {
    failed = true;
    console.error(`node ${name}: ${error.stack ?? error}`);
  }
}
process.exit(failed ? 1 : 0);
