// The package in headless Chromium (Debian's, at /usr/bin/chromium, driven by playwright-core):
// a page served from 127.0.0.1 picks every real archive and example through its file input and
// shows what probe() made of each, on the page and then in a Worker; each row must hold the
// command's values, or a reason where the command fails.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { commandOutcome, packageDir, realArchives, repoRoot, serve } from '../helpers.js';

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const here = path.dirname(fileURLToPath(import.meta.url));

let server;
let context;
let profile;

// The package's modules and module file from its folder, the page and its scripts from here.
function route(urlPath) {
  if (urlPath === '/') return path.join(here, 'page.html');
  const base = urlPath.startsWith('/src/') || urlPath === '/ipaprobe.wasm' ? packageDir : here;
  const file = path.join(base, urlPath);
  return file.startsWith(base + path.sep) ? file : null;
}

before(async () => {
  assert.ok(existsSync(executablePath), `${executablePath} is missing: apt-get install chromium`);
  server = await serve(route);
  profile = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-chromium-'));
  // Nothing may reach beyond 127.0.0.1: no updates, no sync, no field trials, no QUIC.
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
      '--disable-quic',
    ],
  });
});

after(async () => {
  await context?.close();
  await server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const archives = realArchives();
const files = archives.map((archive) => path.join(repoRoot, archive));

for (const where of ['page', 'worker']) {
  test(`the page shows the command's values for every archive, read in a ${where}`, async () => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
    await page.goto(`${server.origin}/`);
    if (where === 'worker') await page.check('#in-worker');
    await page.setInputFiles('#archives', files);
    await page.waitForSelector(`#results tbody[data-done="${files.length}"]`);
    const rows = await page.$$eval('#results tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].map((c) => ({ text: c.textContent, kind: c.className }))),
    );
    await page.close();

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
}
