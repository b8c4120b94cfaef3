// What the Node and browser tests share: the archives of the repository, the command as the
// oracle, and a small HTTP server on 127.0.0.1 that answers Range requests and counts them.
import { spawnSync } from 'node:child_process';
import {
  createReadStream,
  existsSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
} from 'node:fs';
import { open } from 'node:fs/promises';
import * as http from 'node:http';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

export const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repoRoot = path.resolve(packageDir, '..');

// The README's example archive and the five values the command prints for it.
export const hello = path.join(repoRoot, 'examples', 'Hello.ipa');
export const helloValues = Object.freeze({
  appStoreID: '1234567890',
  build: '42',
  bundleID: 'com.example.hello',
  minimumOS: '15.0',
  name: 'Hello World',
});

// The command built by `cmake --preset release && cmake --build --preset release`.
export const command =
  process.env.IPAPROBE_COMMAND ?? path.join(repoRoot, 'build', 'release', 'src', 'ipaprobe');

/** Every .ipa of the real archives and the examples, as paths relative to the repository. */
export function realArchives() {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(path.join(repoRoot, dir), { withFileTypes: true })) {
      const relative = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(relative);
      else if (entry.name.endsWith('.ipa')) found.push(relative);
    }
  };
  walk(path.join('tests', 'data', 'ipa'));
  walk('examples');
  return found.sort();
}

/**
 * What the command makes of the archive: { values } from the document it printed (status 0),
 * or { failed: true } (status 1). Anything else is an error of the test's set-up.
 */
export function commandOutcome(archive) {
  if (!existsSync(command)) {
    throw new Error(`${command} is missing: cmake --preset release && ` +
      'cmake --build --preset release');
  }
  const run = spawnSync(command, [archive], { encoding: 'utf8' });
  if (run.status === 0 && run.stderr === '' && run.stdout.endsWith('\n')) {
    return { values: JSON.parse(run.stdout) };
  }
  if (run.status === 1 && run.stdout === '' && run.stderr === 'Invalid IPA metadata\n') {
    return { failed: true };
  }
  throw new Error(`${command} ${archive}: status ${run.status}, ${run.stderr}`);
}

// The bench's generator, which writes each archive with a sidecar of the exact document.
export function generateArchive(name, dir) {
  const run = spawnSync(
    'python3',
    [path.join(repoRoot, 'bench', 'generate.py'), '--small', '--only', name, '--out', dir],
    { encoding: 'utf8' },
  );
  if (run.status !== 0) throw new Error(`generate.py ${name}: ${run.stderr}`);
  return path.join(dir, `${name}.ipa`);
}

/** The five values of an archive of generateArchive(), from its sidecar. */
export function generatedValues(archive) {
  const sidecar = JSON.parse(readFileSync(archive.replace(/\.ipa$/, '.json'), 'utf8'));
  return JSON.parse(sidecar.expected);
}

/** The package bundled by esbuild as a classic script that sets globalName, as its text. */
export async function iifeBundle(globalName) {
  const { build } = await import('esbuild');
  const bundle = await build({
    stdin: { contents: "export * from 'ipaprobe';", resolveDir: packageDir },
    bundle: true,
    format: 'iife',
    globalName,
    platform: 'browser',
    write: false,
    logLevel: 'silent',
  });
  return bundle.outputFiles[0].text;
}

const TYPES = {
  '.css': 'text/css',
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
};

/**
 * Serves files on 127.0.0.1: route(urlPath) gives a file's path or null. Answers GET with the
 * whole file, or with the one range of a Range header (bytes=A-B or bytes=-N) as 206; counts
 * each request in `requests` as { method, path, range, bytes, headers }. With { ignoreRange:
 * true } it answers every request whole, as a server without range support does. answer({
 * index, request, headers }), when given, sees each answer's headers before it is sent, and
 * returns the headers to send instead, a status to answer with instead (a number, with no
 * body), or 'hang' to send nothing at all.
 */
export async function serve(route, { ignoreRange = false, answer } = {}) {
  const requests = [];
  const server = http.createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const index = requests.length;
    const record = {
      method: request.method,
      path: urlPath,
      range: null,
      bytes: 0,
      headers: request.headers,
    };
    requests.push(record);
    const send = (status, headers, body) => {
      const sent = answer ? answer({ index, request, headers }) : headers;
      if (sent === 'hang') return;
      if (typeof sent === 'number') {
        response.writeHead(sent).end();
        return;
      }
      response.writeHead(status, sent ?? headers);
      if (body === undefined) response.end();
      else if (typeof body === 'string') createReadStream(body).pipe(response);
      else response.end(body);
    };
    const file = route(urlPath);
    if (!file || !existsSync(file) || !statSync(file).isFile()) {
      send(404, {});
      return;
    }
    const size = statSync(file).size;
    const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
    const header = ignoreRange ? undefined : request.headers.range;
    const match = header && /^bytes=(\d*)-(\d*)$/.exec(header);
    if (!match) {
      record.bytes = size;
      send(200, { 'Content-Type': type, 'Content-Length': size }, file);
      return;
    }
    let start;
    let end;
    if (match[1] === '') {
      start = Math.max(0, size - Number(match[2]));
      end = size;
    } else {
      start = Number(match[1]);
      end = match[2] === '' ? size : Math.min(size, Number(match[2]) + 1);
    }
    if (start >= end) {
      send(416, { 'Content-Range': `bytes */${size}` });
      return;
    }
    Object.assign(record, { range: [start, end], bytes: end - start });
    const handle = await open(file);
    const body = Buffer.alloc(end - start);
    await handle.read(body, 0, body.length, start);
    await handle.close();
    send(206, {
      'Content-Type': type,
      'Content-Length': body.length,
      'Content-Range': `bytes ${start}-${end - 1}/${size}`,
    }, body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => {
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      return closed;
    },
  };
}

/** Runs body(server) against serve(route, options), and closes the server after. */
export async function withServer(route, options, body) {
  const server = await serve(route, options);
  try {
    return await body(server);
  } finally {
    await server.close();
  }
}

/**
 * Debian's headless Chromium (or $CHROMIUM), driven by playwright-core, in a profile of its own
 * that close() removes. Nothing may reach beyond 127.0.0.1: no updates, no sync, no field
 * trials, no QUIC. Its sandbox cannot run as root, and only there is it turned off.
 */
export async function launchChromium() {
  const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(executablePath)) {
    throw new Error(`${executablePath} is missing: apt-get install chromium`);
  }
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
