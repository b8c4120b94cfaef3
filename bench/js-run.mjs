#!/usr/bin/env node
// Times the npm package's probe() against the Node libraries users run today, app-info-parser
// and ipa-extract-info, in one Node process, on the benchmark's archives and the real ones that
// must succeed. Each library is loaded once (load and first call reported apart); each archive
// is then read by each tool back to back, several calls each, and the median compared. Every
// result is checked: probe() must give the archive's exact five values, a peer that resolves
// must give the right bundle identifier, and a peer that rejects is reported, not timed.
//
//   bench/js-run.mjs [--small] [--only ARCHIVE...] [--skip TOOL...] [--no-setup]
//
// Writes js-results.md and js-results.json into bench/ (bench/.cache/small-js-results/ with
// --small) and prints the table. Exits non-zero when a result is wrong. Targets are reported,
// never enforced: the machine is shared, so read ratios from one run.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire, syncBuiltinESMExports } from 'node:module';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { gzipSync } from 'node:zlib';

const BENCH = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.dirname(BENCH);
const PACKAGE = path.join(ROOT, 'js');
const NODE_PEERS = process.env.BENCH_NODE_DIR ?? path.join(BENCH, '.cache', 'node');

// A call slower than this is run 3 times in all; others at least MIN_RUNS times and
// MIN_SECONDS, at most MAX_RUNS.
const SLOW_MS = 2000;
const MIN_RUNS = 10;
const MIN_SECONDS = 1;
const MAX_RUNS = 500;
// Node 20's fs.openAsBlob() gives the size modulo 4 GiB.
const BLOB_SIZE_LIMIT = 2 ** 32;

function parseArgs(argv) {
  const args = { small: false, only: null, skip: [], setup: true };
  let list = null;
  for (const arg of argv) {
    if (arg === '--small') args.small = true;
    else if (arg === '--no-setup') args.setup = false;
    else if (arg === '--only') list = args.only = [];
    else if (arg === '--skip') list = args.skip;
    else if (list && !arg.startsWith('--')) list.push(arg);
    else {
      console.error(`js-run: unknown argument ${arg}\nusage: ${process.argv[1]} [--small] ` +
        '[--only ARCHIVE...] [--skip TOOL...] [--no-setup]');
      process.exit(2);
    }
  }
  return args;
}

function runChecked(command, argv) {
  const run = spawnSync(command, argv, { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'],
    encoding: 'utf8' });
  if (run.status !== 0) {
    console.error(`js-run: ${command} ${argv.join(' ')} exited ${run.status}`);
    process.exit(1);
  }
  return run.stdout;
}

function archives(small, only) {
  const out = path.join(BENCH, '.cache', small ? 'archives-small' : 'archives');
  const listed = runChecked('python3', [path.join(BENCH, 'generate.py'), '--out', out,
    ...(small ? ['--small'] : [])]);
  const found = [];
  for (const line of listed.trim().split('\n')) {
    const [name, size, file] = line.split('\t');
    const sidecar = JSON.parse(fs.readFileSync(file.replace(/\.ipa$/, '.json'), 'utf8'));
    found.push({ name, file, size: Number(size), generated: true,
      values: JSON.parse(sidecar.expected) });
  }
  const real = path.join(ROOT, 'tests', 'data', 'ipa');
  const expected = JSON.parse(fs.readFileSync(path.join(real, 'expected.json'), 'utf8'));
  for (const [relative, document] of Object.entries(expected).sort()) {
    if (document === 'FAIL') continue;
    const name = relative.slice('ipa/'.length);
    const file = path.join(real, name);
    found.push({ name, file, size: fs.statSync(file).size, generated: false,
      values: JSON.parse(document) });
  }
  return only ? found.filter((archive) => only.includes(archive.name)) : found;
}

// What probe() reads during one checked call: every positioned read of a file goes through
// fs.read, every fetch of a Blob through its slice(). Only reads of the descriptors that
// probe() opens for the archive count: a peer's reads may still run after its call resolved.
export const counted = { on: null, file: null, fds: new Set(), reads: 0, bytes: 0 };
const open = fs.open;
fs.open = (file, ...rest) => {
  const callback = rest.pop();
  return open(file, ...rest, (error, fd) => {
    if (!error && counted.on === 'reads' && file === counted.file) counted.fds.add(fd);
    callback(error, fd);
  });
};
// fs.read has several forms ((fd, buffer, offset, length, position, cb), (fd, buffer, options,
// cb), (fd, options, cb)), any of which a peer may use: a read not counted goes through as it
// came, and a counted one only has its callback, always the last argument, wrapped.
const read = fs.read;
fs.read = (fd, ...args) => {
  if (!(counted.on === 'reads' && counted.fds.has(fd))) return read(fd, ...args);
  const callback = args.pop();
  return read(fd, ...args, (error, got, ...rest) => {
    if (!error && counted.on === 'reads') {
      counted.reads += 1;
      counted.bytes += got;
    }
    callback(error, got, ...rest);
  });
};
syncBuiltinESMExports();

function countingBlob(blob) {
  const slice = blob.slice.bind(blob);
  blob.slice = (start, end) => {
    if (counted.on === 'fetches') {
      counted.reads += 1;
      counted.bytes += end - start;
    }
    return slice(start, end);
  };
  return blob;
}

// Each tool: load() → call(file) → a result; check(result, archive) → an error text or null;
// for probe(), what the checked call read, as a note.
function tools() {
  const peers = createRequire(path.join(NODE_PEERS, 'x.js'));
  let probe;
  const bundleIdOf = (archive) => archive.values.bundleID;
  const checkBundleId = (got, archive) =>
    got === bundleIdOf(archive) ? null : `printed ${JSON.stringify(got)}`;
  return {
    ipaprobe: {
      what: 'probe(path): positioned reads of the file, asynchronous, through the cache of ' +
        'fetched ranges',
      load: async () => {
        ({ probe } = await import(pathToFileURL(path.join(PACKAGE, 'src', 'node.js'))));
        return (file) => probe(file);
      },
      counts: 'reads',
      check: (got, archive) => isDeepStrictEqual(got, archive.values) ? null :
        `gave ${JSON.stringify(got)}`,
    },
    'ipaprobe (Blob)': {
      what: 'probe(await fs.openAsBlob(path)): the cache of fetched ranges, the call run again ' +
        'after each miss',
      load: async () => {
        ({ probe } = await import(pathToFileURL(path.join(PACKAGE, 'src', 'node.js'))));
        return async (file) => probe(countingBlob(await fs.openAsBlob(file)));
      },
      counts: 'fetches',
      skip: (archive) => archive.size >= BLOB_SIZE_LIMIT ?
        "Node 20's fs.openAsBlob() gives sizes over 4 GiB modulo 4 GiB" : null,
      check: (got, archive) => isDeepStrictEqual(got, archive.values) ? null :
        `gave ${JSON.stringify(got)}`,
    },
    'app-info-parser': {
      what: 'new AppInfoParser(path).parse(), as its README shows it',
      load: async () => {
        const AppInfoParser = peers('app-info-parser');
        return async (file) => (await new AppInfoParser(file).parse()).CFBundleIdentifier;
      },
      check: checkBundleId,
    },
    'ipa-extract-info': {
      what: 'extract(fd) on a file opened for the call, as its README shows it (it closes the ' +
        'file itself)',
      load: async () => {
        const extract = peers('ipa-extract-info');
        return async (file) => {
          const { info } = await extract(fs.openSync(file, 'r'));
          return (Array.isArray(info) ? info[0] : info).CFBundleIdentifier;
        };
      },
      check: checkBundleId,
    },
  };
}

const now = () => performance.now();

function median(sorted) {
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function attempt(call, file) {
  const started = now();
  try {
    return { result: await call(file), ms: now() - started };
  } catch (error) {
    return { error: String(error?.message ?? error).split('\n')[0], ms: now() - started };
  }
}

async function timeTool(call, tool, archive) {
  Object.assign(counted, { on: tool.counts ?? null, file: archive.file, reads: 0, bytes: 0 });
  counted.fds.clear();
  const first = await attempt(call, archive.file);
  counted.on = null;
  if (first.error !== undefined) return { failed: `rejected: ${first.error}` };
  const wrong = tool.check(first.result, archive);
  if (wrong) return { wrong };
  const read = tool.counts ? { [tool.counts]: counted.reads, bytes: counted.bytes } : {};
  const times = [];
  const slow = first.ms > SLOW_MS;
  if (!slow) {
    for (let i = 0; i < 2; i += 1) await call(archive.file);  // warm-up
  }
  const started = now();
  while (slow ? times.length < 2 : (times.length < MIN_RUNS ||
      (now() - started < MIN_SECONDS * 1000 && times.length < MAX_RUNS))) {
    const run = await attempt(call, archive.file);
    if (run.error !== undefined) return { failed: `rejected on a later call: ${run.error}` };
    times.push(run.ms);
  }
  if (slow) times.push(first.ms);
  times.sort((a, b) => a - b);
  return { median: median(times), min: times[0], runs: times.length, ...read };
}

function sizeText(bytes) {
  for (const [unit, scale] of [['GiB', 2 ** 30], ['MiB', 2 ** 20], ['KiB', 2 ** 10]]) {
    if (bytes >= scale) return `${(bytes / scale).toFixed(1)} ${unit}`;
  }
  return `${bytes} B`;
}

function msText(ms) {
  return ms >= 100 ? ms.toFixed(0) : ms >= 10 ? ms.toFixed(1) : ms.toFixed(2);
}

function ratioText(ratio) {
  return ratio >= 100 ? ratio.toFixed(0) : ratio.toFixed(1);
}

function geometricMean(values) {
  return Math.exp(values.reduce((sum, v) => sum + Math.log(v), 0) / values.length);
}

function markdown(report) {
  const { machine, loads, results, toolNames } = report;
  const lines = [
    '# probe() in Node against the Node libraries users run today',
    '',
    `${machine.date}; ${machine.cpu}, ${machine.cores} cores, Linux ${machine.kernel}; ` +
      `Node ${machine.node}; ipaprobe ${machine.commit}, module ${machine.wasmBytes} bytes ` +
      `(${machine.wasmGzipBytes} with zlib's deflate at level 9).`,
    '',
    'All in one Node process, each archive read by each tool back to back. Medians of ' +
      `at least ${MIN_RUNS} calls and ${MIN_SECONDS} s after 2 warm-up calls (3 calls for one ` +
      `over ${SLOW_MS / 1000} s); the ratio is the tool's median over ipaprobe's (higher means ` +
      'ipaprobe is faster). Loading is not in the medians: it is below. The notes give what ' +
      "probe()'s first call read: the library's reads of the file, or the ranges fetched from " +
      'the Blob.',
    '',
    '| tool | what is timed |',
    '|---|---|',
    ...toolNames.map((name) => `| ${name} | ${report.tools[name]} |`),
    '',
    '## Loading',
    '',
    '| tool | import / require ms | first call ms (Hello.ipa) |',
    '|---|---:|---:|',
    ...Object.entries(loads).map(([name, load]) =>
      `| ${name} | ${msText(load.importMs)} | ${msText(load.firstCallMs)} |`),
    '',
    'The first call of probe() compiles and instantiates the WebAssembly module.',
    '',
    '## Per archive',
    '',
    '| archive | size | tool | median ms | min ms | calls | ratio | note |',
    '|---|---|---|---:|---:|---:|---:|---|',
  ];
  for (const row of results) {
    for (const name of toolNames) {
      const r = row.tools[name];
      if (!r) continue;
      const base = row.tools.ipaprobe?.median;
      const ratio = r.median !== undefined && base ? ratioText(r.median / base) : '';
      const counts = r.reads ?? r.fetches;
      const note = r.failed ?? r.wrong ?? r.skipped ??
        (counts !== undefined ? `${counts} ${r.reads !== undefined ? 'read' : 'fetch'}` +
          `${counts === 1 ? '' : r.reads !== undefined ? 's' : 'es'}, ${sizeText(r.bytes)}` : '');
      lines.push(`| ${row.name} | ${sizeText(row.size)} | ${name} | ` +
        `${r.median !== undefined ? msText(r.median) : ''} | ` +
        `${r.min !== undefined ? msText(r.min) : ''} | ${r.runs ?? ''} | ${ratio} | ${note} |`);
    }
  }
  const real = results.filter((row) => !row.generated);
  if (real.length) {
    lines.push('', '## Real archives, summed up', '',
      '| tool | archives read | geometric mean of ratios |', '|---|---:|---:|');
    for (const name of toolNames.filter((n) => n !== 'ipaprobe')) {
      const ratios = real.map((row) => row.tools[name]?.median / row.tools.ipaprobe?.median)
        .filter((ratio) => Number.isFinite(ratio));
      lines.push(`| ${name} | ${ratios.length} of ${real.length} | ` +
        `${ratios.length ? ratioText(geometricMean(ratios)) : ''} |`);
    }
  }
  return lines.join('\n') + '\n';
}

function machine() {
  const commit = spawnSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: ROOT,
    encoding: 'utf8' }).stdout.trim();
  const wasm = fs.readFileSync(path.join(PACKAGE, 'ipaprobe.wasm'));
  return {
    date: new Date().toISOString().slice(0, 16).replace('T', ' ') + ' UTC',
    cpu: os.cpus()[0]?.model ?? 'unknown', cores: os.cpus().length, kernel: os.release(),
    node: process.version, commit, wasmBytes: wasm.length,
    wasmGzipBytes: gzipSync(wasm, { level: 9 }).length,
  };
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.setup) runChecked(path.join(BENCH, 'setup'), []);
  if (!fs.existsSync(path.join(PACKAGE, 'ipaprobe.wasm'))) {
    runChecked(path.join(ROOT, 'scripts', 'build-wasm'), []);
  }
  const all = tools();
  const toolNames = Object.keys(all).filter((name) => !args.skip.includes(name));
  const hello = path.join(ROOT, 'examples', 'Hello.ipa');
  const calls = {};
  const loads = {};
  for (const name of toolNames) {
    const started = now();
    calls[name] = await all[name].load();
    const imported = now();
    const first = await attempt(calls[name], hello);
    loads[name] = { importMs: imported - started, firstCallMs: first.ms };
    console.error(`js-run: ${name} loaded in ${msText(imported - started)} ms, first call ` +
      `${msText(first.ms)} ms${first.error ? ` (${first.error})` : ''}`);
  }

  let wrongResults = 0;
  const results = [];
  for (const archive of archives(args.small, args.only)) {
    const row = { name: archive.name, size: archive.size, generated: archive.generated,
      tools: {} };
    for (const name of toolNames) {
      const tool = all[name];
      const skipped = tool.skip?.(archive);
      const timed = skipped ? { skipped } : await timeTool(calls[name], tool, archive);
      if (timed.wrong || (name.startsWith('ipaprobe') && timed.failed)) wrongResults += 1;
      row.tools[name] = timed;
      console.error(`js-run: ${archive.name} ${name}: ` + (timed.median !== undefined ?
        `${msText(timed.median)} ms (${timed.runs} calls)` :
        timed.failed ?? timed.wrong ?? timed.skipped));
    }
    results.push(row);
  }

  const report = { machine: machine(), loads, results, toolNames,
    tools: Object.fromEntries(toolNames.map((name) => [name, all[name].what])) };
  const out = args.small ? path.join(BENCH, '.cache', 'small-js-results') : BENCH;
  fs.mkdirSync(out, { recursive: true });
  const table = markdown(report);
  fs.writeFileSync(path.join(out, 'js-results.md'), table);
  fs.writeFileSync(path.join(out, 'js-results.json'), JSON.stringify(report, null, 1) + '\n');
  process.stdout.write(table);
  if (wrongResults) {
    console.error(`js-run: ${wrongResults} wrong results`);
    process.exit(1);
  }
}

// Run as a program; imported (by the package's tests of its read counting), only defined.
if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}
