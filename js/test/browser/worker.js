// probe() in a module Worker, where a File is read synchronously with FileReaderSync.
import { probe } from '/src/browser.js';

self.onmessage = async ({ data: { id, file } }) => {
  try {
    self.postMessage({ id, outcome: { values: await probe(file) } });
  } catch (error) {
    self.postMessage({ id, outcome: { reason: error.reason ?? String(error) } });
  }
};
