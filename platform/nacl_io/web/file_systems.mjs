// The page's side of the HTML5 file systems "/html5_persistent" and
// "/html5_temporary": it starts the page's one file worker
// (file_worker.mjs), attaches each module instantiation to it, sets what
// the browser offers (availability, quotas), and moves files in and out for
// the page (a host folder's files before a run, downloads after it).
//
// Runs on the page's main thread; nothing here blocks.

const TYPES = { persistent: 0, temporary: 1 };

let worker = null;
let nextRequest = 1;
let nextAttachment = 1;
const pending = new Map();

function indexOf(type) {
  if (!(type in TYPES)) throw new Error(`unknown file system type: ${type}`);
  return TYPES[type];
}

// Starts the file worker once per page. |workerUrl| overrides where
// file_worker.mjs is served from.
export function start({ workerUrl } = {}) {
  if (worker) return;
  worker = new Worker(workerUrl || new URL('./file_worker.mjs', import.meta.url),
                      { type: 'module', name: 'html5 file systems' });
  worker.onmessage = ({ data }) => {
    const waiting = pending.get(data.reply);
    if (!waiting) return;
    pending.delete(data.reply);
    if ('error' in data) {
      const error = new Error(data.error);
      error.errno = data.errno;
      waiting.reject(error);
    } else {
      waiting.resolve(data.value);
    }
  };
  worker.onerror = (event) => console.error('file worker failed:', event.message);
}

function ask(message) {
  start();
  const id = nextRequest++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    worker.postMessage({ ...message, id });
  });
}

// What the browser offers for |type|: `available: false` makes mounting it
// fail; `quota` (bytes, null for none) limits what its files may hold
// together, counting the files already there.
export function configure(type, { available = true, quota = null } = {}) {
  return ask({ type: 'configure', fs: indexOf(type), available, quota });
}

// Attaches a module instantiation: |memory| is its shared WebAssembly.Memory,
// |channel| what its exported nacl_io_web_channel() returns. Call it before
// the module's first file call (its instance's Init); requests made before
// the worker is up wait for it. Returns a handle for detach.
export function attach(memory, channel) {
  start();
  const attachment = { id: nextAttachment++, memory, channel };
  // The module's "attached" flag: file calls fail at once without it.
  Atomics.store(new Int32Array(memory.buffer), (channel >>> 2) + 1, 1);
  ask({ type: 'attach', attachment: attachment.id, memory, channel });
  return attachment;
}

// Detaches an instantiation whose threads are stopped or about to be: its
// pending calls fail and its open files are closed, so that the next
// instance finds them unlocked. The memory is no longer referenced after.
export function detach(attachment) {
  Atomics.store(new Int32Array(attachment.memory.buffer), (attachment.channel >>> 2) + 1, 0);
  return ask({ type: 'detach', attachment: attachment.id });
}

// Removes every file and folder of |type|.
export function clear(type) {
  return ask({ type: 'clear', fs: indexOf(type) });
}

// Writes |source| (Blob, ArrayBuffer, typed array, or a URL to fetch) to
// |path| ("dir/name", folders made as needed), streaming it.
export function importFile(type, path, source) {
  return ask({ type: 'importFile', fs: indexOf(type), path, source });
}

// Makes the folder |path| ("dir/sub") and those above it; one that exists
// already is fine.
export function makeDirectory(type, path) {
  return ask({ type: 'makeDirectory', fs: indexOf(type), path });
}

// Every file and folder: [{path: 'dir/name', kind: 'file'|'directory', size}].
export function list(type) {
  return ask({ type: 'list', fs: indexOf(type) });
}

// A File of |path|'s bytes as they stand now (read from disk, not memory).
export function readFile(type, path) {
  return ask({ type: 'readFile', fs: indexOf(type), path });
}

// Bytes the files of |type| hold, as the quota counts them.
export function usage(type) {
  return ask({ type: 'usage', fs: indexOf(type) });
}
