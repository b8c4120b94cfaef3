// Reads each picked archive with probe(), on the page or in a module Worker, and shows a row per
// archive: its name, where it was read, and its values as JSON or its reason.
import { probe } from '/src/browser.js';

const worker = new Worker('/worker.js', { type: 'module' });
const pending = new Map();
let nextId = 0;
worker.onmessage = ({ data }) => {
  pending.get(data.id)(data.outcome);
  pending.delete(data.id);
};

function inWorker(file) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    worker.postMessage({ id, file });
  });
}

async function onPage(file) {
  try {
    return { values: await probe(file) };
  } catch (error) {
    return { reason: error.reason ?? String(error) };
  }
}

const input = document.getElementById('archives');
input.addEventListener('change', async () => {
  const where = document.getElementById('in-worker').checked ? 'worker' : 'page';
  const body = document.querySelector('#results tbody');
  body.replaceChildren();
  const rows = [...input.files].map((file) => {
    const row = body.insertRow();
    for (const text of [file.name, where, '']) row.insertCell().textContent = text;
    return row;
  });
  await Promise.all(
    [...input.files].map(async (file, index) => {
      const outcome = where === 'worker' ? await inWorker(file) : await onPage(file);
      const cell = rows[index].cells[2];
      cell.textContent = outcome.values ? JSON.stringify(outcome.values) : outcome.reason;
      cell.className = outcome.values ? 'values' : 'reason';
    }),
  );
  body.dataset.done = String(rows.length);
});
