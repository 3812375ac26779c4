// Command-line options of a benchmark, read with node:util's parseArgs and
// checked against bounds, so that every run stays bounded whatever is asked.
//
//   const options = parseOptions(process.argv.slice(2), {
//     usage: 'usage: run.mjs [--rounds N] ...',        // printed by --help
//     options: {
//       rounds: { type: 'integer', default: 5, min: 1, max: 20 },
//       engines: { type: 'list', default: ['a', 'b'], choices: ['a', 'b'] },
//       out: { type: 'path', default: 'build/bench-results' },
//       label: LABEL_OPTION,
//     },
//   });
//   options.rounds, options.engines, options.out, options.label
//
// Types: 'string', 'path' (resolved against the working folder), 'integer'
// and 'number' (with `min` and `max`), 'list' (comma-separated, each one of
// `choices` when given), 'choice' (one of `choices`), 'boolean' (a flag).
// `key` names the value (default: the option's name in camelCase); `pattern`
// and `patternText` check a string. --help prints `usage` and exits; an
// unknown option or a value out of bounds throws, naming the option.

import path from 'node:path';
import { parseArgs } from 'node:util';

/** The --label of the result files: appended to their names. */
export const LABEL_OPTION = {
  type: 'string',
  default: '',
  pattern: /^[\w.-]*$/,
  patternText: 'letters, digits, . _ - only',
};

const camel = (name) => name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());

function either(choices) {
  return choices.length === 2 ? `${choices[0]} or ${choices[1]}` : `one of ${choices.join(', ')}`;
}

/** `raw` (a word of the command line) as `spec` describes it; throws naming `name`. */
export function checkedValue(name, spec, raw) {
  return convert(name, spec, raw);
}

function convert(flag, spec, raw) {
  switch (spec.type) {
    case 'boolean':
      return raw;
    case 'path':
      return path.resolve(raw);
    case 'integer':
    case 'number': {
      const value = Number(raw);
      const integer = spec.type === 'integer';
      if (
        raw === '' ||
        !Number.isFinite(value) ||
        (integer && !Number.isInteger(value)) ||
        value < (spec.min ?? -Infinity) ||
        value > (spec.max ?? Infinity)
      ) {
        throw new Error(`${flag} must be ${integer ? 'an integer ' : ''}${spec.min}..${spec.max}`);
      }
      return value;
    }
    case 'list': {
      const list = raw
        .split(',')
        .map((item) => item.trim())
        .filter(Boolean);
      if (list.length === 0 || (spec.choices && list.some((i) => !spec.choices.includes(i)))) {
        const which =
          spec.choices.length === 2
            ? `${spec.choices.join(', ')} or both`
            : spec.choices.join(', ');
        throw new Error(`${flag} takes ${which}, comma-separated`);
      }
      return list;
    }
    case 'choice':
      if (!spec.choices.includes(raw)) throw new Error(`${flag} must be ${either(spec.choices)}`);
      return raw;
    default:
      if (spec.pattern && !spec.pattern.test(raw)) throw new Error(`${flag}: ${spec.patternText}`);
      return raw;
  }
}

/**
 * The options in `argv` as described by `options` (see the module comment),
 * with the defaults for those not given. With `positionals: true` the words
 * that are not options come back as `positionals`.
 */
export function parseOptions(argv, { options, usage, positionals = false }) {
  const spec = Object.fromEntries(
    Object.entries(options).map(([name, o]) => [
      name,
      { type: o.type === 'boolean' ? 'boolean' : 'string' },
    ]),
  );
  spec.help = { type: 'boolean' };
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: spec, strict: true, allowPositionals: positionals });
  } catch (error) {
    throw new Error(`${error.message} (see --help)`, { cause: error });
  }
  if (parsed.values.help) {
    console.log(usage);
    process.exit(0);
  }
  const values = {};
  for (const [name, o] of Object.entries(options)) {
    const raw = parsed.values[name];
    values[o.key ?? camel(name)] =
      raw === undefined
        ? o.type === 'boolean'
          ? (o.default ?? false)
          : o.default
        : convert(`--${name}`, o, raw);
  }
  if (positionals) values.positionals = parsed.positionals;
  return values;
}

/**
 * Options naming the build's programs and folders (`names` of www, out,
 * node, hub, hub-dir, argon2-reference, chromium), each defaulting to its
 * environment variable, else to its place in the build folder `build`.
 */
export function buildOptions(build, names) {
  const all = {
    www: ['path', process.env.VONDREL_WWW ?? path.join(build, 'www')],
    out: ['path', process.env.VONDREL_BENCH_RESULTS ?? path.join(build, 'bench-results')],
    node: ['path', process.env.VONDREL_NODE ?? path.join(build, 'node/vondrel-node')],
    hub: [
      'path',
      process.env.VONDREL_HUB_WEBDRIVER ?? path.join(build, 'host/vondrel-hub-webdriver'),
    ],
    'hub-dir': ['path', path.join(build, 'host')],
    'argon2-reference': [
      'path',
      process.env.ARGON2_REFERENCE ?? path.join(build, 'tests/argon2_reference'),
    ],
    chromium: ['string', process.env.CHROMIUM ?? '/usr/bin/chromium'],
  };
  return Object.fromEntries(
    names.map((name) => [name, { type: all[name][0], default: all[name][1] }]),
  );
}
