// probe() in a module Worker, where a File is read synchronously with FileReaderSync; a message
// may carry the call's options.
import { probe } from '/src/browser.js';

self.onmessage = async ({ data: { id, file, options } }) => {
  try {
    self.postMessage({ id, outcome: { values: await probe(file, options) } });
  } catch (error) {
    self.postMessage({ id, outcome: { reason: error.reason ?? String(error) } });
  }
};
