// Reads each archive the page posts, with probe() here in the Worker, where a File is read
// synchronously (FileReaderSync) and the page stays responsive. Outside this repository, import
// from where the installed package is served ('./node_modules/ipaprobe/src/browser.js') or,
// with a bundler, from 'ipaprobe'.
import { probe } from '../../js/src/browser.js';

self.onmessage = async ({ data: { id, file } }) => {
  try {
    self.postMessage({ id, values: await probe(file) });
  } catch (error) {
    self.postMessage({ id, reason: error.reason ?? error.name, message: error.message });
  }
};
