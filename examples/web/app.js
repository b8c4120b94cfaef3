// Hands each archive picked or dropped to a Worker that reads it with probe(), and adds a row
// per archive: its five values, or the reason it was refused. The files stay in the browser: a
// File posted to a Worker is the same file, not a copy of its bytes.
const FIELDS = ['bundleID', 'build', 'name', 'minimumOS', 'appStoreID'];
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
const body = document.querySelector('#results tbody');
const waiting = new Map();
let nextId = 0;

function read(files) {
  for (const file of files) {
    const id = nextId++;
    const row = body.insertRow();
    row.className = 'reading';
    row.insertCell().textContent = file.name;
    const cell = row.insertCell();
    cell.colSpan = FIELDS.length;
    cell.textContent = 'reading…';
    if (broken) {
      refuse(row);
      continue;
    }
    waiting.set(id, row);
    worker.postMessage({ id, file });
  }
}

worker.onmessage = ({ data: { id, values, reason, message } }) => {
  const row = waiting.get(id);
  waiting.delete(id);
  row.deleteCell(1);
  if (values) {
    row.className = 'values';
    for (const field of FIELDS) row.insertCell().textContent = values[field];
    return;
  }
  row.className = 'refused';
  const cell = row.insertCell();
  cell.colSpan = FIELDS.length;
  const code = document.createElement('code');
  code.textContent = reason;
  cell.append(code, ` ${message.replace(/^ipaprobe: /, '')}`);
};

// A Worker that cannot start (its module not served where it imports it from) reads nothing:
// every row waiting, and any row after, says so.
let broken = false;
worker.onerror = () => {
  broken = true;
  for (const row of waiting.values()) refuse(row);
  waiting.clear();
};

function refuse(row) {
  row.className = 'refused';
  row.cells[1].textContent = 'the Worker could not start: is the package served where ' +
    'worker.js imports it from?';
}

const pick = document.getElementById('pick');
pick.addEventListener('change', () => {
  read(pick.files);
  pick.value = '';
});

// The whole page takes a drop; only what is dragged over it is highlighted.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('over');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('over');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('over');
  read(event.dataTransfer.files);
});
