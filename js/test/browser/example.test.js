// The example page, examples/web/, served as a static server serves the repository, in
// headless Chromium: archives picked through its input and dropped on it each get a row of the
// command's values or a reason, the page asks the server for nothing but its own files, and a
// screenshot is taken of it ($IPAPROBE_SCREENSHOT, to write the one the READMEs show).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { test } from 'node:test';

import { commandOutcome, launchChromium, repoRoot, serve } from '../helpers.js';

const FIELDS = ['bundleID', 'build', 'name', 'minimumOS', 'appStoreID'];
const picked = [
  'examples/Hello.ipa',
  'tests/data/ipa/app-info/iphone.ipa',
  'tests/data/ipa/ipa-metadata/testApp.ipa',
  'tests/data/ipa/run_loop/CalSmoke.ipa',
  'examples/Mismatched.ipa',
  'tests/data/ipa/shorebird/no_plist.ipa',
];
const dropped = 'tests/data/ipa/sentry-cli/ipa.ipa';

// What a static server of the repository's root serves to the page: the page's folder, the
// package's modules and its module file.
function route(urlPath) {
  if (urlPath === '/examples/web/') return path.join(repoRoot, 'examples', 'web', 'index.html');
  const served = ['/examples/web/', '/js/src/'].some((prefix) => urlPath.startsWith(prefix)) ||
    urlPath === '/js/ipaprobe.wasm';
  const file = path.join(repoRoot, urlPath);
  return served && file.startsWith(repoRoot + path.sep) ? file : null;
}

test('the example page shows what each archive picked or dropped is, uploading none', async () => {
  const server = await serve(route);
  const chromium = await launchChromium();
  const shots = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-shot-'));
  try {
    const page = await chromium.context.newPage();
    await page.setViewportSize({ width: 1100, height: 520 });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(`${server.origin}/examples/web/`);
    await page.setInputFiles('#pick', picked.map((archive) => path.join(repoRoot, archive)));

    // A drop of a File, as the browser makes one from a file dragged onto the page.
    const bytes = [...readFileSync(path.join(repoRoot, dropped))];
    const transfer = await page.evaluateHandle(({ bytes, name }) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], name));
      return data;
    }, { bytes, name: path.basename(dropped) });
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });

    const all = [...picked, dropped];
    await page.waitForFunction((count) =>
      document.querySelectorAll('#results tbody tr').length === count &&
        !document.querySelector('#results tbody tr.reading'), all.length);
    const rows = await page.$$eval('#results tbody tr', (trs) => trs.map((tr) => ({
      kind: tr.className,
      cells: [...tr.cells].map((cell) => cell.textContent),
      reason: tr.querySelector('code')?.textContent,
    })));
    const screenshot = process.env.IPAPROBE_SCREENSHOT ?? path.join(shots, 'example.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.close();

    assert.deepEqual(errors, []);
    assert.equal(rows.length, all.length);
    rows.forEach((row, index) => {
      const archive = all[index];
      assert.equal(row.cells[0], path.basename(archive));
      const expected = commandOutcome(path.join(repoRoot, archive));
      if (expected.values) {
        assert.equal(row.kind, 'values', `${archive}: ${row.cells}`);
        assert.deepEqual(row.cells.slice(1), FIELDS.map((field) => expected.values[field]));
      } else {
        assert.equal(row.kind, 'refused', archive);
        assert.match(row.reason, /^IPAPROBE_[A-Z_]+$/, archive);
        assert.notEqual(row.reason, 'IPAPROBE_READ_FAILED', archive);
      }
    });
    // Every request was the page's own, for reading: no archive went anywhere.
    for (const request of server.requests) {
      assert.equal(request.method, 'GET', request.path);
      assert.ok(route(request.path), request.path);
    }
    assert.ok(server.requests.some((request) => request.path === '/js/ipaprobe.wasm'));
    assert.deepEqual([...readFileSync(screenshot).subarray(1, 4)], [...Buffer.from('PNG')]);
  } finally {
    await chromium.close();
    await server.close();
    rmSync(shots, { recursive: true, force: true });
  }
});
