// The package in headless Chromium: a page served from 127.0.0.1 picks every real archive and
// example through its file input and shows what probe() made of each, on the page and then in
// a Worker; each row must hold the command's values, or a reason where the command fails. Then
// the package bundled as a classic script, with URLs relative to the page, and the README's
// Worker example as it is written.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  commandOutcome,
  hello,
  helloValues,
  iifeBundle,
  launchChromium,
  packageDir,
  realArchives,
  repoRoot,
  serve,
} from '../helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const mismatched = path.join(repoRoot, 'examples', 'Mismatched.ipa');

let chromium;
let dir;

before(async () => {
  chromium = await launchChromium();
  dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
});

after(async () => {
  await chromium?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The file under base that urlPath names, or null for one outside it.
function under(base, urlPath) {
  const file = path.join(base, urlPath);
  return file.startsWith(base + path.sep) ? file : null;
}

// The promise's value, or a failure that says what() was seen when ms have passed first.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`nothing after ${ms} ms: ${what()}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Opens url on a new page of the browser, runs body(page, errors), and closes the page.
async function onPage(url, body) {
  const page = await chromium.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => {
    // A page without an icon of its own asks for /favicon.ico, which is no fault of the page.
    const favicon = message.location().url.endsWith('/favicon.ico');
    if (message.type() === 'error' && !favicon) errors.push(message.text());
  });
  try {
    await page.goto(url);
    return await body(page, errors);
  } finally {
    await page.close();
  }
}

const archives = realArchives();
const files = archives.map((archive) => path.join(repoRoot, archive));

for (const where of ['page', 'worker']) {
  test(`the page shows the command's values for every archive, read in a ${where}`, async () => {
    // The package's modules and module file from its folder, the page and its scripts from here.
    const server = await serve((urlPath) => {
      if (urlPath === '/') return path.join(here, 'page.html');
      const fromPackage = urlPath.startsWith('/src/') || urlPath === '/ipaprobe.wasm';
      return under(fromPackage ? packageDir : here, urlPath);
    });
    try {
      await onPage(`${server.origin}/`, async (page, errors) => {
        if (where === 'worker') await page.check('#in-worker');
        await page.setInputFiles('#archives', files);
        await page.waitForSelector(`#results tbody[data-done="${files.length}"]`);
        const rows = await page.$$eval('#results tbody tr', (trs) =>
          trs.map((tr) => [...tr.cells].map((c) => ({ text: c.textContent, kind: c.className }))),
        );
        assert.deepEqual(errors, []);
        assert.equal(rows.length, files.length);
        rows.forEach(([name, shownWhere, result], index) => {
          const archive = archives[index];
          assert.equal(name.text, path.basename(archive));
          assert.equal(shownWhere.text, where);
          const expected = commandOutcome(files[index]);
          if (expected.values) {
            assert.equal(result.kind, 'values', `${archive}: ${result.text}`);
            assert.deepEqual(JSON.parse(result.text), expected.values, archive);
          } else {
            assert.equal(result.kind, 'reason', archive);
            assert.match(result.text, /^IPAPROBE_[A-Z_]+$/, archive);
            assert.notEqual(result.text, 'IPAPROBE_READ_FAILED', archive);
          }
        });
      });
    } finally {
      await server.close();
    }
  });
}

test('extra keys come from a Blob read on the page and in a Worker', async () => {
  const server = await serve((urlPath) => {
    if (urlPath === '/') return path.join(here, 'page.html');
    const fromPackage = urlPath.startsWith('/src/') || urlPath === '/ipaprobe.wasm';
    return under(fromPackage ? packageDir : here, urlPath);
  });
  try {
    const keys = ['CFBundleShortVersionString', 'UIDeviceFamily', 'NoSuchKey'];
    const read = async ({ bytes, keys }) => {
      const { probe } = await import('/src/browser.js');
      const blob = new Blob([new Uint8Array(bytes)]);
      const onPage = await probe(blob, { keys });
      const worker = new Worker('/worker.js', { type: 'module' });
      const inWorker = await new Promise((resolve) => {
        worker.onmessage = ({ data }) => resolve(data.outcome);
        worker.postMessage({ id: 0, file: blob, options: { keys } });
      });
      worker.terminate();
      return { onPage, inWorker: inWorker.values ?? inWorker.reason };
    };
    const seen = await onPage(`${server.origin}/`,
      (page) => page.evaluate(read, { bytes: [...readFileSync(hello)], keys }));
    const expected = {
      ...helloValues,
      extra: { CFBundleShortVersionString: '1.4', UIDeviceFamily: null, NoSuchKey: null },
    };
    assert.deepEqual(seen, { onPage: expected, inWorker: expected });
  } finally {
    await server.close();
  }
});

test('an IIFE bundle in a classic script takes URLs relative to the page', async () => {
  writeFileSync(path.join(dir, 'bundle.js'), await iifeBundle('ipaprobe'));
  writeFileSync(path.join(dir, 'index.html'),
    '<!doctype html><meta charset="utf-8"><script src="bundle.js"></script>');
  const server = await serve((urlPath) => ({
    '/app/': path.join(dir, 'index.html'),
    '/app/bundle.js': path.join(dir, 'bundle.js'),
    '/files/ipaprobe.wasm': path.join(packageDir, 'ipaprobe.wasm'),
    '/files/Hello.ipa': hello,
  })[urlPath] ?? null);
  try {
    const outcome = await onPage(`${server.origin}/app/`, (page) => page.evaluate(async () => {
      const refusal = (error) => ({ reason: error.reason, message: error.message });
      const seen = {};
      // Without import.meta.url the module's place is unknown until init() gives it.
      seen.before = await ipaprobe.probe(new Uint8Array(0)).catch(refusal);
      seen.missing = await ipaprobe.init('../files/none.wasm').catch(refusal);
      await ipaprobe.init('../files/ipaprobe.wasm');
      seen.values = await ipaprobe.probe('../files/Hello.ipa');
      return seen;
    }));
    assert.equal(outcome.before.reason, 'IPAPROBE_MODULE_UNAVAILABLE');
    assert.match(outcome.before.message, /no import\.meta\.url.*call init\(\) with/);
    assert.equal(outcome.missing.reason, 'IPAPROBE_MODULE_UNAVAILABLE');
    assert.match(outcome.missing.message,
      /fetched from http:\/\/127\.0\.0\.1:\d+\/files\/none\.wasm: HTTP 404; call init/);
    assert.deepEqual(outcome.values, helloValues);
    const archiveRequests = server.requests.filter((r) => r.path === '/files/Hello.ipa');
    assert.deepEqual(archiveRequests.map((r) => r.range !== null), [true]);
  } finally {
    await server.close();
  }
});

test('a page whose module is missing gets a reason that says what to do', async () => {
  const server = await serve((urlPath) => (urlPath === '/' ? path.join(here, 'page.html') :
    urlPath.startsWith('/src/') ? under(packageDir, urlPath) : null));
  try {
    const refusal = await onPage(`${server.origin}/`, (page) => page.evaluate(async () => {
      const { probe } = await import('/src/browser.js');
      return probe(new Uint8Array(0)).catch((error) => ({ ...error, message: error.message }));
    }));
    assert.equal(refusal.reason, 'IPAPROBE_MODULE_UNAVAILABLE');
    const where = `${server.origin}/ipaprobe.wasm`;
    assert.ok(refusal.message.includes(`could not be fetched from ${where}: HTTP 404; serve ` +
      "ipaprobe.wasm there, beside the package's src/"), refusal.message);
  } finally {
    await server.close();
  }
});

test("the README's Worker example runs as written, from node_modules, without a bundler",
  async () => {
    const readme = readFileSync(path.join(packageDir, 'README.md'), 'utf8');
    const section = readme.split('\n### In a Worker\n')[1].split('\n#')[0];
    const [, worker] = /```js\n([^]*?)```/.exec(section);
    const [, html] = /```html\n([^]*?)```/.exec(section);
    writeFileSync(path.join(dir, 'worker.js'), worker);
    writeFileSync(path.join(dir, 'example.html'), html);
    const server = await serve((urlPath) => {
      if (urlPath === '/') return path.join(dir, 'example.html');
      if (urlPath === '/worker.js') return path.join(dir, 'worker.js');
      const installed = '/node_modules/ipaprobe/';
      return urlPath.startsWith(installed) ?
        under(packageDir, urlPath.slice(installed.length - 1)) : null;
    });
    try {
      const logged = await onPage(`${server.origin}/`, async (page, errors) => {
        const lines = [];
        const both = new Promise((resolve) => {
          page.on('console', async (message) => {
            if (message.type() !== 'log') return;
            lines.push(await Promise.all(message.args().map((arg) => arg.jsonValue())));
            if (lines.length === 2) resolve();
          });
        });
        await page.setInputFiles('#ipa', [hello, mismatched]);
        await within(both, 20_000, () => `logged ${JSON.stringify(lines)}, errors ${errors}`);
        assert.deepEqual(errors, []);
        return lines;
      });
      assert.deepEqual(logged.sort(), [
        ['Hello.ipa', helloValues],
        ['Mismatched.ipa', 'IPAPROBE_OTHER_APP'],
      ]);
    } finally {
      await server.close();
    }
  });
