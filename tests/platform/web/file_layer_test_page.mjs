// Plays file_layer_web_test's groups, one module instantiation each, and
// checks from the page what they leave on the file systems. Sets
// globalThis.testDone for browser_run.mjs. Page's main thread.

import * as fs from './file_systems.mjs';
import { check, destroy, finish, pattern, resetFileSystems, run as runWith, sameBytes,
         start as startWith } from './test_page_support.mjs';

const start = (...args) => startWith(createFileLayerTest, ...args);
const run = (...args) => runWith(createFileLayerTest, ...args);

// No file call of the C library may reach emscripten's own (main-thread)
// versions: the module's import table (in its loader, where the wasm's
// minified import names are given their functions) names none of them.
async function checkImports() {
  const loader = await (await fetch('file_layer_web_test.js')).text();
  const table = /asmLibraryArg\s*=\s*\{([^}]*)\}/.exec(loader);
  check(table !== null, 'the loader has an import table');
  if (!table) return;
  const imported = table[1].split(',').map((pair) => pair.split(':').pop().trim());
  check(imported.includes('_emscripten_console_log'), `imports: ${imported.join(', ')}`);
  const fileCalls = imported.filter(
      (name) => /syscall|_mmap_js|_munmap_js|_msync_js|^_fd_/.test(name));
  check(fileCalls.length === 0, `imports of file calls: ${fileCalls.join(', ')}`);
}

// Files removed while open are gone from storage once closed (the worker
// keeps them in the OPFS root folder ".unlinked" until then).
async function checkNothingUnlinkedIsKept() {
  const root = await navigator.storage.getDirectory();
  const kept = [];
  for await (const name of (await root.getDirectoryHandle('.unlinked')).keys()) kept.push(name);
  check(kept.length === 0, `files kept after their close: ${kept.join(', ')}`);
}

async function main() {
  await checkImports();
  await resetFileSystems();

  const basic = await start('basic');
  check(basic.module._file_calls_on_main_thread() === 0, 'file calls on the main thread');
  await destroy(basic);
  // What the module wrote is the page's to read.
  const large = await fs.readFile('temporary', 'large.bin');
  check(large.size === 64 * 1024 * 1024 + 12345, `large.bin is ${large.size} bytes`);
  const tail = new Uint8Array(await large.slice(large.size - 4096).arrayBuffer());
  const expected = pattern(large.size, 3).subarray(large.size - 4096);
  check(sameBytes(tail, expected), 'the end of large.bin as written');
  const names = (await fs.list('persistent')).map(({ path }) => path);
  check(names.includes('stream.txt') && names.includes('a/sub') && !names.includes('dir'),
        `persistent holds ${names.join(', ')}`);

  await checkNothingUnlinkedIsKept();
  await run('uninitialized');

  await fs.configure('persistent', { available: false });
  await run('refused');
  await fs.configure('persistent', { available: true });

  await fs.clear('persistent');
  await fs.configure('persistent', { quota: 10000 });
  await run('quota');
  check(await fs.usage('persistent') === 10000, 'quota usage after the quota group');
  await fs.clear('persistent');
  await fs.importFile('persistent', 'old.bin', new Uint8Array(7000));
  await run('quota_streams');
  check(await fs.usage('persistent') <= 10000, 'usage within the quota');
  await fs.configure('persistent', { quota: null });

  // An instance destroyed with a file open leaves it unlocked for the next.
  await fs.clear('persistent');
  await run('hold');
  await run('reopen');
  await checkNothingUnlinkedIsKept();

  for (const type of ['persistent', 'temporary']) await fs.clear(type);
  await fs.importFile('persistent', 'in/imported.bin', new Blob([pattern(1024 * 1024, 21)]));
  await fs.importFile('persistent', 'in/fetched.wasm', 'file_layer_web_test.wasm');
  await fs.makeDirectory('persistent', 'made/empty');
  await fs.makeDirectory('persistent', 'made/empty');
  await run('exchange');
  const exported = await fs.list('temporary');
  check(JSON.stringify(exported) === JSON.stringify([
    { path: 'out', kind: 'directory', size: 0 },
    { path: 'out/result.bin', kind: 'file', size: 3 * 1024 * 1024 + 1 },
  ]), `temporary holds ${JSON.stringify(exported)}`);
  const resultFile = await fs.readFile('temporary', 'out/result.bin');
  const result = new Uint8Array(await resultFile.arrayBuffer());
  check(sameBytes(result, pattern(3 * 1024 * 1024 + 1, 22)), 'out/result.bin as written');
  const persistent = await fs.list('persistent');
  check(persistent.some(({ path, kind }) => path === 'made/empty' && kind === 'directory') &&
        persistent.some(({ path, size }) => path === 'left_open' && size === 4),
        `persistent holds ${JSON.stringify(persistent)}`);
  const fetched = persistent.find(({ path }) => path === 'in/fetched.wasm');
  const served = (await (await fetch('file_layer_web_test.wasm')).arrayBuffer()).byteLength;
  check(fetched && fetched.size === served, 'a URL imported whole');

  await run('high');

  // Two instantiations at once, each with its own memory.
  const [first, second] = await Promise.all([start('parallel', '1'), start('parallel', '2')]);
  await Promise.all([destroy(first), destroy(second)]);
}

finish(main);
