// The page's one file worker. It alone holds the Origin Private File
// System's handles: synchronous access handles exist only in dedicated
// workers and are exclusive per file, so every module instantiation of the
// page reaches storage through here. OPFS root folders "persistent" and
// "temporary" are the two HTML5 file systems; ".unlinked" keeps files
// removed while still open until they are closed.
//
// Module threads queue requests in their instantiation's shared memory
// (file_channel.h) and wait on them; this worker watches each channel with
// Atomics.waitAsync (it must never block: creating a handle is async) and
// answers the requests one at a time, reading and writing the callers'
// buffers in place. The page talks to it through file_systems.mjs.
//
// Runs on the worker's one thread.

const NAMES = ['persistent', 'temporary'];
const TRASH = '.unlinked';

// errno values of the module's C library (WASI numbering).
const E = {
  ACCES: 2, AGAIN: 6, BADF: 8, BUSY: 10, EXIST: 20, FBIG: 22, INVAL: 28, IO: 29, ISDIR: 31,
  NODEV: 43, NOENT: 44, NOSPC: 51, NOTDIR: 54, NOTEMPTY: 55,
};

// Request layout and operations: keep in step with file_channel.h.
const R = {
  state: 0, next: 1, op: 2, result: 3, fs: 4, file: 5, flags: 6, path: 7, pathLength: 8,
  fs2: 9, path2: 10, path2Length: 11, buffer: 12, length: 13,
};  // in 32-bit words
const RD = { offset: 7, size: 8, mtime: 9 };  // in 64-bit words
const RKIND = 20;  // in 32-bit words
const KIND_FILE = 1;
const KIND_DIRECTORY = 2;
const OPEN_CREATE = 1;
const OPEN_EXCLUSIVE = 2;
const OPEN_TRUNCATE = 4;
const OPEN_DIRECTORY = 8;
const OPEN_WRITE = 16;

class FsError extends Error {
  constructor(errno) {
    super(`errno ${errno}`);
    this.errno = errno;
  }
}
const fail = (errno) => { throw new FsError(errno); };

function errnoOf(error) {
  if (error instanceof FsError) return error.errno;
  switch (error && error.name) {
    case 'NotFoundError': return E.NOENT;
    case 'TypeMismatchError': return E.NOTDIR;
    case 'NoModificationAllowedError': return E.BUSY;  // locked by another page
    case 'InvalidModificationError': return E.NOTEMPTY;
    case 'QuotaExceededError': return E.NOSPC;  // the browser's own limit
    case 'TypeError': return E.INVAL;  // a name the browser does not allow
    case 'SecurityError':
    case 'NotAllowedError': return E.ACCES;
    default:
      console.error('file worker:', error);
      return E.IO;
  }
}

const systems = NAMES.map((name) => ({ name, root: null, available: true, quota: null, usage: 0 }));
let trash = null;
// `${fs}:${path}` -> FileSystemDirectoryHandle, for the folders walked to.
const directories = new Map();

// Files open in some instantiation: one synchronous handle each, shared by
// all their descriptors. `refs` counts the opens per attachment.
const files = new Map();   // id -> Entry
const byPath = new Map();  // `${fs}:${path}` -> Entry (not for unlinked ones)
let nextFileId = 1;

class Entry {
  constructor(fs, path, handle) {
    this.id = nextFileId++;
    this.fs = fs;
    this.path = path;
    this.handle = handle;  // follows the file through moves
    this.sync = null;      // made again after a move closed it
    this.size = 0;
    this.mtime = 0;
    this.refs = new Map();
    this.unlinked = false;
  }
}

const keyOf = (fs, path) => `${fs}:${path}`;
const split = (path) => (path === '' ? [] : path.split('/'));
const join = (path, name) => (path === '' ? name : `${path}/${name}`);
const room = (fs) => {
  const system = systems[fs];
  return system.quota === null ? Infinity : Math.max(0, system.quota - system.usage);
};

async function directory(fs, parts) {
  let handle = systems[fs].root;
  let walked = '';
  for (const part of parts) {
    walked = join(walked, part);
    let next = directories.get(keyOf(fs, walked));
    if (!next) {
      next = await handle.getDirectoryHandle(part);
      directories.set(keyOf(fs, walked), next);
    }
    handle = next;
  }
  return handle;
}

function forgetDirectories(fs, path) {
  const key = keyOf(fs, path);
  for (const cached of [...directories.keys()]) {
    const under = path === '' ? cached.startsWith(`${fs}:`)
                              : cached === key || cached.startsWith(`${key}/`);
    if (under) directories.delete(cached);
  }
}

// What |path| names: {kind, handle, parent, name, entry}; null when absent.
async function find(fs, path) {
  const parts = split(path);
  if (parts.length === 0) return { kind: 'directory', handle: systems[fs].root };
  const parent = await directory(fs, parts.slice(0, -1));
  const name = parts[parts.length - 1];
  const entry = byPath.get(keyOf(fs, path));
  if (entry) return { kind: 'file', handle: entry.handle, parent, name, entry };
  try {
    return { kind: 'file', handle: await parent.getFileHandle(name), parent, name };
  } catch (error) {
    // A folder is "not found" as a file.
    if (error.name !== 'NotFoundError' && error.name !== 'TypeMismatchError') throw error;
  }
  try {
    return { kind: 'directory', handle: await directory(fs, parts), parent, name };
  } catch (error) {
    if (error.name === 'NotFoundError' || error.name === 'TypeMismatchError') return null;
    throw error;
  }
}

async function lookup(fs, path) {
  const found = await find(fs, path);
  if (!found) fail(E.NOENT);
  return found;
}

async function sizeOf(found) {
  if (found.entry) return found.entry.size;
  return (await found.handle.getFile()).size;
}

async function childrenOf(handle) {
  const children = [];
  for await (const [name, child] of handle.entries()) children.push([name, child]);
  return children;
}

// Bytes of the files under a folder, open ones as they stand.
async function treeSize(fs, path, handle) {
  let total = 0;
  for (const [name, child] of await childrenOf(handle)) {
    const childPath = join(path, name);
    if (child.kind === 'file') {
      const entry = byPath.get(keyOf(fs, childPath));
      total += entry ? entry.size : (await child.getFile()).size;
    } else {
      total += await treeSize(fs, childPath, child);
    }
  }
  return total;
}

// Usage counted afresh, as the browser counts it: every file's bytes,
// also those removed while open and not yet closed.
async function recount(fs) {
  let total = await treeSize(fs, '', systems[fs].root);
  for (const entry of files.values()) {
    if (entry.unlinked && entry.fs === fs) total += entry.size;
  }
  systems[fs].usage = total;
}

async function syncOf(entry) {
  if (!entry.sync) entry.sync = await entry.handle.createSyncAccessHandle();
  return entry.sync;
}

function closeSync(entry) {
  if (!entry.sync) return;
  entry.sync.flush();
  entry.sync.close();
  entry.sync = null;
}

function register(entry) {
  files.set(entry.id, entry);
  byPath.set(keyOf(entry.fs, entry.path), entry);
}

async function release(entry) {
  files.delete(entry.id);
  if (!entry.unlinked && byPath.get(keyOf(entry.fs, entry.path)) === entry) {
    byPath.delete(keyOf(entry.fs, entry.path));
  }
  closeSync(entry);
  if (entry.unlinked) {
    await trash.removeEntry(entry.handle.name);
    systems[entry.fs].usage -= entry.size;
  }
}

// An open file leaves its name but keeps its bytes until closed.
async function unlinkOpen(entry) {
  closeSync(entry);
  const unique = `${entry.id}-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  await entry.handle.move(trash, unique);
  byPath.delete(keyOf(entry.fs, entry.path));
  entry.unlinked = true;
}

async function removeFile(fs, found) {
  if (found.entry) {
    await unlinkOpen(found.entry);
    return;
  }
  const size = await sizeOf(found);
  await found.parent.removeEntry(found.name);
  systems[fs].usage -= size;
}

async function moveFile(found, fs, path, toParent, toName, fs2, path2) {
  const size = await sizeOf(found);
  const entry = byPath.get(keyOf(fs, path));
  if (entry) closeSync(entry);  // a locked file cannot move
  await (entry ? entry.handle : found.handle).move(toParent, toName);
  systems[fs].usage -= size;
  systems[fs2].usage += size;
  if (entry) {
    byPath.delete(keyOf(fs, path));
    entry.fs = fs2;
    entry.path = path2;
    byPath.set(keyOf(fs2, path2), entry);
  }
}

// Folders cannot move in this browser: their files move one by one.
async function moveTree(fs, path, source, fs2, path2, toParent, toName) {
  const target = await toParent.getDirectoryHandle(toName, { create: true });
  for (const [name, child] of await childrenOf(source)) {
    if (child.kind === 'file') {
      await moveFile({ handle: child }, fs, join(path, name), target, name, fs2, join(path2, name));
    } else {
      await moveTree(fs, join(path, name), child, fs2, join(path2, name), target, name);
    }
  }
  const parts = split(path);
  await (await directory(fs, parts.slice(0, -1))).removeEntry(parts[parts.length - 1]);
  forgetDirectories(fs, path);
}

// ---- Attachments: one per module instantiation ----

const attachments = new Map();
const decoder = new TextDecoder();

class Attachment {
  constructor(id, memory, channel) {
    this.id = id;
    this.memory = memory;
    this.channel = channel;
    this.buffer = null;
    this.detached = false;
    this.refresh();
  }

  // The memory may have grown since: views are taken afresh.
  refresh() {
    const buffer = this.memory.buffer;
    if (buffer === this.buffer) return;
    this.buffer = buffer;
    this.i32 = new Int32Array(buffer);
    this.f64 = new Float64Array(buffer);
    this.u8 = new Uint8Array(buffer);
  }

  bytes(address, length) {
    this.refresh();
    return new Uint8Array(this.buffer, address, length);
  }

  string(address, length) {
    this.refresh();
    // The decoder takes no shared memory: a copy.
    return decoder.decode(this.u8.slice(address, address + length));
  }
}

function addRef(entry, attachment) {
  entry.refs.set(attachment.id, (entry.refs.get(attachment.id) || 0) + 1);
}

async function dropRef(entry, attachment) {
  const count = entry.refs.get(attachment.id) || 0;
  if (count <= 1) entry.refs.delete(attachment.id);
  else entry.refs.set(attachment.id, count - 1);
  if (entry.refs.size === 0) await release(entry);
}

function fileOf(attachment, id) {
  const entry = files.get(id);
  if (!entry || !entry.refs.has(attachment.id)) fail(E.BADF);
  return entry;
}

// ---- Requests of the module ----

async function open(attachment, fs, path, flags) {
  let entry = byPath.get(keyOf(fs, path));
  const exclusive = (flags & OPEN_CREATE) && (flags & OPEN_EXCLUSIVE);
  if (entry) {
    if (exclusive) fail(E.EXIST);
    if (flags & OPEN_DIRECTORY) fail(E.NOTDIR);
  } else {
    const found = await find(fs, path);
    if (found && found.kind === 'directory') {
      if (exclusive) fail(E.EXIST);
      if (flags & OPEN_WRITE) fail(E.ISDIR);
      return { id: 0, kind: KIND_DIRECTORY, size: 0 };
    }
    let handle;
    let mtime;
    if (found) {
      if (exclusive) fail(E.EXIST);
      if (flags & OPEN_DIRECTORY) fail(E.NOTDIR);
      handle = found.handle;
      mtime = (await handle.getFile()).lastModified;
    } else {
      if (!(flags & OPEN_CREATE)) fail(E.NOENT);
      const parts = split(path);
      const parent = await directory(fs, parts.slice(0, -1));
      handle = await parent.getFileHandle(parts[parts.length - 1], { create: true });
      mtime = Date.now();
    }
    entry = new Entry(fs, path, handle);
    entry.sync = await handle.createSyncAccessHandle();
    entry.size = entry.sync.getSize();
    entry.mtime = mtime;
    register(entry);
  }
  if ((flags & OPEN_TRUNCATE) && entry.size > 0) {
    (await syncOf(entry)).truncate(0);
    systems[entry.fs].usage -= entry.size;
    entry.size = 0;
    entry.mtime = Date.now();
  }
  addRef(entry, attachment);
  return { id: entry.id, kind: KIND_FILE, size: entry.size };
}

function write(attachment, entry, sync, buffer, length, offset) {
  const size = entry.size;
  const at = offset < 0 ? size : offset;
  let count = length;
  const free = room(entry.fs);
  if (at + count - size > free) {
    // What fits is written, as on a disk that fills up.
    const limit = size + free;
    if (limit <= at) fail(E.NOSPC);
    count = limit - at;
  }
  const written = count > 0 ? sync.write(attachment.bytes(buffer, count), { at }) : 0;
  const end = at + written;
  if (end > size) {
    systems[entry.fs].usage += end - size;
    entry.size = end;
  }
  entry.mtime = Date.now();
  return { written, end };
}

function resize(entry, sync, size) {
  if (size - entry.size > room(entry.fs)) fail(E.NOSPC);
  sync.truncate(size);
  systems[entry.fs].usage += size - entry.size;
  entry.size = size;
  entry.mtime = Date.now();
}

// Each returns the result, or a promise of it; outputs go into the block.
const operations = {
  1: (a, q) => (systems[q.fs].available ? 0 : -E.NODEV),  // mount
  2: async (a, q) => {  // open
    const opened = await open(a, q.fs, q.path(), q.flags);
    q.setInfo(opened.kind, opened.size, 0);
    return opened.id;
  },
  3: (a, q) => dropRef(fileOf(a, q.file), a).then(() => 0),  // close
  4: (a, q) => {  // read
    const entry = fileOf(a, q.file);
    const read = (sync) => sync.read(a.bytes(q.buffer, q.length), { at: q.offset });
    return entry.sync ? read(entry.sync) : syncOf(entry).then(read);
  },
  5: (a, q) => {  // write
    const entry = fileOf(a, q.file);
    const put = (sync) => {
      const { written, end } = write(a, entry, sync, q.buffer, q.length, q.offset);
      q.setInfo(KIND_FILE, end, entry.mtime);
      return written;
    };
    return entry.sync ? put(entry.sync) : syncOf(entry).then(put);
  },
  6: (a, q) => {  // file stat
    const entry = fileOf(a, q.file);
    q.setInfo(KIND_FILE, entry.size, entry.mtime);
    return 0;
  },
  7: async (a, q) => {  // truncate
    const entry = fileOf(a, q.file);
    resize(entry, await syncOf(entry), q.offset);
    return 0;
  },
  8: (a, q) => {  // flush
    const entry = fileOf(a, q.file);
    if (entry.sync) entry.sync.flush();
    return 0;
  },
  9: async (a, q) => {  // stat
    const found = await lookup(q.fs, q.path());
    if (found.kind === 'directory') {
      q.setInfo(KIND_DIRECTORY, 0, 0);
    } else if (found.entry) {
      q.setInfo(KIND_FILE, found.entry.size, found.entry.mtime);
    } else {
      const file = await found.handle.getFile();
      q.setInfo(KIND_FILE, file.size, file.lastModified);
    }
    return 0;
  },
  10: async (a, q) => {  // mkdir
    const path = q.path();
    if (await find(q.fs, path)) fail(E.EXIST);
    const parts = split(path);
    const parent = await directory(q.fs, parts.slice(0, -1));
    await parent.getDirectoryHandle(parts[parts.length - 1], { create: true });
    return 0;
  },
  11: async (a, q) => {  // rmdir
    const path = q.path();
    const found = await lookup(q.fs, path);
    if (found.kind !== 'directory') fail(E.NOTDIR);
    if ((await childrenOf(found.handle)).length > 0) fail(E.NOTEMPTY);
    await found.parent.removeEntry(found.name);
    forgetDirectories(q.fs, path);
    return 0;
  },
  12: async (a, q) => {  // unlink
    const found = await lookup(q.fs, q.path());
    if (found.kind === 'directory') fail(E.ISDIR);
    await removeFile(q.fs, found);
    return 0;
  },
  13: async (a, q) => {  // rename
    const [fs, path, fs2, path2] = [q.fs, q.path(), q.fs2, q.path2()];
    const from = await lookup(fs, path);
    if (fs === fs2 && path === path2) return 0;
    const parts = split(path2);
    const toParent = await directory(fs2, parts.slice(0, -1));
    const toName = parts[parts.length - 1];
    const to = await find(fs2, path2);
    if (from.kind === 'file') {
      if (to && to.kind === 'directory') fail(E.ISDIR);
      const growth = (await sizeOf(from)) - (to ? await sizeOf(to) : 0);
      if (fs !== fs2 && growth > room(fs2)) fail(E.NOSPC);
      if (to) await removeFile(fs2, to);
      await moveFile(from, fs, path, toParent, toName, fs2, path2);
      return 0;
    }
    if (to && to.kind === 'file') fail(E.NOTDIR);
    if (fs === fs2 && path2.startsWith(`${path}/`)) fail(E.INVAL);
    if (fs !== fs2 && (await treeSize(fs, path, from.handle)) > room(fs2)) fail(E.NOSPC);
    if (to) {
      if ((await childrenOf(to.handle)).length > 0) fail(E.NOTEMPTY);
      await toParent.removeEntry(toName);
      forgetDirectories(fs2, path2);
    }
    await moveTree(fs, path, from.handle, fs2, path2, toParent, toName);
    return 0;
  },
  14: async (a, q) => {  // list
    const found = await lookup(q.fs, q.path());
    if (found.kind !== 'directory') fail(E.NOTDIR);
    const encoder = new TextEncoder();
    const parts = [];
    let total = 0;
    for (const [name, child] of await childrenOf(found.handle)) {
      const bytes = encoder.encode(`${child.kind === 'file' ? 'f' : 'd'}${name}\0`);
      parts.push(bytes);
      total += bytes.length;
    }
    if (total <= q.length) {
      const out = a.bytes(q.buffer, total);
      let at = 0;
      for (const bytes of parts) {
        out.set(bytes, at);
        at += bytes.length;
      }
    }
    return total;
  },
  15: async (a, q) => {  // truncate by path
    const found = await lookup(q.fs, q.path());
    if (found.kind === 'directory') fail(E.ISDIR);
    if (found.entry) {
      resize(found.entry, await syncOf(found.entry), q.offset);
      return 0;
    }
    const entry = new Entry(q.fs, '', found.handle);
    const sync = await found.handle.createSyncAccessHandle();
    try {
      entry.size = sync.getSize();
      resize(entry, sync, q.offset);
    } finally {
      sync.close();
    }
    return 0;
  },
};

// A request block's fields.
function requestAt(attachment, address) {
  const i = address >>> 2;
  const d = address >>> 3;
  const i32 = attachment.i32;
  const f64 = attachment.f64;
  return {
    op: i32[i + R.op],
    fs: i32[i + R.fs],
    file: i32[i + R.file],
    flags: i32[i + R.flags],
    fs2: i32[i + R.fs2],
    buffer: i32[i + R.buffer] >>> 0,
    length: i32[i + R.length] >>> 0,
    offset: f64[d + RD.offset],
    path: () => attachment.string(i32[i + R.path] >>> 0, i32[i + R.pathLength]),
    path2: () => attachment.string(i32[i + R.path2] >>> 0, i32[i + R.path2Length]),
    setInfo(kind, size, mtime) {
      attachment.refresh();
      attachment.i32[i + RKIND] = kind;
      attachment.f64[d + RD.size] = size;
      attachment.f64[d + RD.mtime] = mtime;
    },
  };
}

function answer(attachment, address, result) {
  attachment.refresh();
  attachment.i32[(address >>> 2) + R.result] = result;
  Atomics.store(attachment.i32, (address >>> 2) + R.state, 0);
  Atomics.notify(attachment.i32, (address >>> 2) + R.state);
}

function serve(attachment, address) {
  if (attachment.detached) {
    answer(attachment, address, -E.IO);
    return undefined;
  }
  attachment.refresh();
  const request = requestAt(attachment, address);
  const operation = operations[request.op];
  try {
    if (!operation) fail(E.INVAL);
    const result = operation(attachment, request);
    if (result && typeof result.then === 'function') {
      return result.then((value) => answer(attachment, address, value),
                         (error) => answer(attachment, address, -errnoOf(error)));
    }
    answer(attachment, address, result);
  } catch (error) {
    answer(attachment, address, -errnoOf(error));
  }
  return undefined;
}

// ---- One request at a time, in arrival order ----

const queue = [];
let running = false;

function enqueue(job) {
  queue.push(job);
  if (running) return;
  running = true;
  (async () => {
    while (queue.length > 0) {
      const job = queue.shift();
      try {
        const result = job();
        if (result && typeof result.then === 'function') await result;
      } catch (error) {
        console.error('file worker:', error);
      }
    }
    running = false;
  })();
}

function takeRequests(attachment) {
  const index = attachment.channel >>> 2;
  // Addresses above 2 GiB come as negative 32-bit numbers.
  let address = Atomics.exchange(attachment.i32, index, 0) >>> 0;
  if (address !== 0) attachment.refresh();
  // The list is newest first.
  const taken = [];
  while (address !== 0) {
    taken.push(address);
    address = attachment.i32[(address >>> 2) + R.next] >>> 0;
  }
  return taken.reverse();
}

function watch(attachment) {
  while (!attachment.detached) {
    attachment.refresh();
    const taken = takeRequests(attachment);
    if (taken.length > 0) {
      for (const address of taken) enqueue(() => serve(attachment, address));
      continue;
    }
    const waiting = Atomics.waitAsync(attachment.i32, attachment.channel >>> 2, 0);
    if (waiting.async) {
      waiting.value.then(() => watch(attachment));
      return;
    }
  }
}

// ---- Requests of the page ----

async function start() {
  let root;
  try {
    root = await navigator.storage.getDirectory();
  } catch (error) {
    // No storage for this page: mounting fails as for a refused file system.
    console.error('file worker: no Origin Private File System:', error);
    for (const system of systems) system.available = false;
    return;
  }
  for (const system of systems) {
    system.root = await root.getDirectoryHandle(system.name, { create: true });
  }
  trash = await root.getDirectoryHandle(TRASH, { create: true });
  // Left by a page that went away; those still open elsewhere stay.
  for (const [name] of await childrenOf(trash)) {
    await trash.removeEntry(name).catch(() => {});
  }
  for (let fs = 0; fs < systems.length; ++fs) await recount(fs);
}

function checkedParts(path) {
  const parts = split(path);
  if (parts.length === 0 || parts.some((part) => part === '' || part === '.' || part === '..')) {
    fail(E.INVAL);
  }
  return parts;
}

async function makeParents(fs, parts) {
  let handle = systems[fs].root;
  for (const part of parts) handle = await handle.getDirectoryHandle(part, { create: true });
  return handle;
}

// Streams |source| into the file, never holding it whole.
async function importFile(fs, path, source) {
  const parts = checkedParts(path);
  const old = byPath.get(keyOf(fs, path));
  if (old) await unlinkOpen(old);
  const parent = await makeParents(fs, parts.slice(0, -1));
  const handle = await parent.getFileHandle(parts[parts.length - 1], { create: true });
  const sync = await handle.createSyncAccessHandle();
  try {
    systems[fs].usage -= sync.getSize();
    sync.truncate(0);
    let at = 0;
    const put = (bytes) => {
      at += sync.write(bytes, { at });
    };
    if (typeof source === 'string') {
      const response = await fetch(source);
      if (!response.ok) throw new Error(`${source}: ${response.status}`);
      source = response.body;
    } else if (source instanceof Blob) {
      source = source.stream();
    }
    if (source instanceof ReadableStream) {
      const reader = source.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        put(value);
      }
    } else if (ArrayBuffer.isView(source)) {
      put(new Uint8Array(source.buffer, source.byteOffset, source.byteLength));
    } else if (source instanceof ArrayBuffer) {
      put(new Uint8Array(source));
    } else {
      throw new Error('importFile: unknown source');
    }
    sync.flush();
    systems[fs].usage += at;
  } finally {
    sync.close();
  }
}

async function listFiles(fs, path, handle, out) {
  for (const [name, child] of await childrenOf(handle)) {
    const childPath = join(path, name);
    if (child.kind === 'file') {
      const entry = byPath.get(keyOf(fs, childPath));
      out.push({ path: childPath, kind: 'file',
                 size: entry ? entry.size : (await child.getFile()).size });
    } else {
      out.push({ path: childPath, kind: 'directory', size: 0 });
      await listFiles(fs, childPath, child, out);
    }
  }
  return out;
}

async function clear(fs) {
  for (const entry of [...byPath.values()]) {
    if (entry.fs === fs) await unlinkOpen(entry);
  }
  for (const [name] of await childrenOf(systems[fs].root)) {
    await systems[fs].root.removeEntry(name, { recursive: true });
  }
  forgetDirectories(fs, '');
  await recount(fs);
}

async function detach(attachment) {
  attachment.detached = true;
  attachments.delete(attachment.id);
  // Wakes its watcher, which lets go of the memory.
  Atomics.notify(attachment.i32, attachment.channel >>> 2);
  for (const address of takeRequests(attachment)) answer(attachment, address, -E.IO);
  // Its threads are gone: their files close, so that the next instance
  // finds none of them locked.
  for (const entry of [...files.values()]) {
    if (entry.refs.delete(attachment.id) && entry.refs.size === 0) await release(entry);
  }
}

const pageRequests = {
  attach(message) {
    const attachment = new Attachment(message.attachment, message.memory, message.channel);
    attachments.set(attachment.id, attachment);
    watch(attachment);
  },
  async detach(message) {
    const attachment = attachments.get(message.attachment);
    if (attachment) await detach(attachment);
  },
  async configure(message) {
    const system = systems[message.fs];
    if (!system.root) fail(E.NODEV);
    system.available = message.available;
    system.quota = message.quota;
    await recount(message.fs);
  },
  clear: (message) => clear(message.fs),
  importFile: (message) => importFile(message.fs, message.path, message.source),
  async makeDirectory(message) {
    await makeParents(message.fs, checkedParts(message.path));
  },
  list: (message) => listFiles(message.fs, '', systems[message.fs].root, []),
  async readFile(message) {
    const found = await lookup(message.fs, message.path);
    if (found.kind !== 'file') fail(E.ISDIR);
    if (found.entry && found.entry.sync) found.entry.sync.flush();
    return found.handle.getFile();
  },
  usage: (message) => systems[message.fs].usage,
};

enqueue(start);

self.onmessage = ({ data: message }) => {
  enqueue(async () => {
    try {
      const value = await pageRequests[message.type](message);
      self.postMessage({ reply: message.id, value });
    } catch (error) {
      self.postMessage({ reply: message.id, error: String(error && error.message || error),
                         errno: errnoOf(error) });
    }
  });
};
