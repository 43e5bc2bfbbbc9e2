'use strict';

// Command-line parsing shared by zelk-beacon and zelk-scan: node:util's parseArgs in strict mode,
// its errors turned into one-line messages, and the checks of the values themselves. Every
// problem with the command line is a UsageError, which the commands print as
// `<program>: <what> (try --help)` and exit with status 2.
const util = require('node:util');

class UsageError extends Error {}

const usage = (message) => new UsageError(message);

// The option name that parseArgs quotes in its messages ('--url <value>' gives --url).
function quotedOption(message) {
  const match = /'(-{1,2}[^' ]+)/.exec(message);
  return match ? match[1] : 'an option';
}

function usageFromParseError(error) {
  const option = quotedOption(error.message);
  switch (error.code) {
    case 'ERR_PARSE_ARGS_UNKNOWN_OPTION':
      return usage(`unknown option ${option}`);
    case 'ERR_PARSE_ARGS_UNEXPECTED_POSITIONAL': {
      const match = /'([^']*)'/.exec(error.message);
      return usage(`unexpected argument ${match ? JSON.stringify(match[1]) : ''}`.trimEnd());
    }
    case 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE':
      if (/does not take an argument/.test(error.message)) return usage(`${option} takes no value`);
      if (/ambiguous/.test(error.message)) {
        return usage(`${option} needs a value (write ${option}=<value> for one that starts with -)`);
      }
      return usage(`${option} needs a value`);
    default:
      return undefined;
  }
}

// The same strict parse for Node.js releases before 18.3, which lack util.parseArgs: long options
// as `--name value` or `--name=value`, short booleans, no positionals.
function parseArgsFallback({ args, options }) {
  const values = {};
  const shortNames = new Map(
    Object.entries(options)
      .filter(([, spec]) => spec.short)
      .map(([name, spec]) => [spec.short, name]),
  );
  for (let index = 0; index < args.length; index += 1) {
    const arg = args[index];
    if (arg === '--') {
      if (index + 1 < args.length) throw usage(`unexpected argument ${JSON.stringify(args[index + 1])}`);
      break;
    }
    let name;
    let inline;
    if (arg.startsWith('--')) {
      const equals = arg.indexOf('=');
      name = equals === -1 ? arg.slice(2) : arg.slice(2, equals);
      inline = equals === -1 ? undefined : arg.slice(equals + 1);
    } else if (arg.startsWith('-') && arg.length === 2 && shortNames.has(arg[1])) {
      name = shortNames.get(arg[1]);
    } else if (arg.startsWith('-') && arg.length > 1) {
      throw usage(`unknown option ${arg}`);
    } else {
      throw usage(`unexpected argument ${JSON.stringify(arg)}`);
    }
    const spec = Object.hasOwn(options, name) ? options[name] : undefined;
    if (spec === undefined) throw usage(`unknown option --${name}`);
    if (spec.type === 'boolean') {
      if (inline !== undefined) throw usage(`--${name} takes no value`);
      values[name] = true;
    } else if (inline !== undefined) {
      values[name] = inline;
    } else if (index + 1 < args.length && !args[index + 1].startsWith('-')) {
      index += 1;
      values[name] = args[index];
    } else if (index + 1 < args.length) {
      throw usage(`--${name} needs a value (write --${name}=<value> for one that starts with -)`);
    } else {
      throw usage(`--${name} needs a value`);
    }
  }
  return { values, positionals: [] };
}

// A negative number after an option that takes a value is that value (`--temperature -5`), not
// an option: parseArgs alone would call it ambiguous.
function joinNegativeNumbers(args, options) {
  const joined = [];
  for (let index = 0; index < args.length; index += 1) {
    const arg = args[index];
    const spec = arg.startsWith('--') && Object.hasOwn(options, arg.slice(2)) ? options[arg.slice(2)] : undefined;
    if (spec?.type === 'string' && /^-\d/.test(args[index + 1] ?? '')) {
      joined.push(`${arg}=${args[index + 1]}`);
      index += 1;
    } else {
      joined.push(arg);
    }
  }
  return joined;
}

// The option values of `args`; `options` as parseArgs takes them.
function parseCommandLine(args, options, parse = util.parseArgs ?? parseArgsFallback) {
  try {
    return parse({ args: joinNegativeNumbers(args, options), options, strict: true, allowPositionals: false })
      .values;
  } catch (error) {
    throw usageFromParseError(error) ?? error;
  }
}

const NUMBER_TEXT = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

// A number from the command line: decimal notation only ("0x10", "", "1e" and "Infinity" are not).
function numberOption(name, text, { min, max, integer = false, unit = '' }) {
  const value = NUMBER_TEXT.test(text) ? Number(text) : Number.NaN;
  const kind = integer ? 'an integer' : 'a number';
  const range = `from ${min} to ${max}${unit}`;
  if (!Number.isFinite(value) || (integer && !Number.isInteger(value))) {
    throw usage(`--${name} ${JSON.stringify(text)} is not ${kind} (expected ${kind} ${range})`);
  }
  if (value < min || value > max) throw usage(`--${name} ${text} is out of range (expected ${range})`);
  return value;
}

// A clock rate in Hz: `8000000`, `8M`, `8MHz`, `500k`, `500kHz`.
function speedOption(name, text, { min, max }) {
  const match = /^(\d+(?:\.\d+)?)\s*([kKmM]?)(?:Hz)?$/.exec(text);
  const scale = match ? { '': 1, k: 1e3, K: 1e3, m: 1e6, M: 1e6 }[match[2]] : 0;
  const hz = match ? Math.round(Number(match[1]) * scale) : Number.NaN;
  const range = `from ${min / 1000} kHz to ${max / 1e6} MHz, as Hz or with k or M: 8M, 500k`;
  if (!Number.isFinite(hz)) throw usage(`--${name} ${JSON.stringify(text)} is not a clock rate (expected ${range})`);
  if (hz < min || hz > max) throw usage(`--${name} ${text} is out of range (expected ${range})`);
  return hz;
}

module.exports = { UsageError, usage, parseCommandLine, parseArgsFallback, numberOption, speedOption };
