// What the test pages of the web file layer share: instantiations of a test
// module attached to the file worker, one group of checks each, and the
// tally that browser_run.mjs reads from globalThis.testDone. Page's main
// thread.

import * as fs from './file_systems.mjs';

const lines = [];
let passed = 0;
let failed = 0;

export function check(ok, what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    lines.push(`FAIL page: ${what}`);
  }
}

// The test programs' Pattern(): the top byte of (offset + seed * 7919) * K.
const K = 0x9E3779B97F4A7C15n;
const MASK = (1n << 64n) - 1n;
export function pattern(size, seed) {
  const bytes = new Uint8Array(size);
  let x = (BigInt(seed) * 7919n * K) & MASK;
  for (let i = 0; i < size; ++i) {
    bytes[i] = Number(x >> 56n);
    x = (x + K) & MASK;
  }
  return bytes;
}

export function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

// Starts |group| in a new instantiation made by |factory| (the test
// module's MODULARIZE factory); resolves once the group reported END.
export async function start(factory, group, ...args) {
  let ended;
  const done = new Promise((resolve) => { ended = resolve; });
  const module = await factory({
    noInitialRun: true,
    report(line) {
      if (line === 'END') {
        ended();
        return;
      }
      lines.push(`${group}: ${line}`);
      if (line.startsWith('PASS')) ++passed;
      else ++failed;
    },
  });
  const attachment = fs.attach(module.wasmMemory, module._nacl_io_web_channel());
  module.callMain([group, ...args]);
  const timeout = new Promise((resolve) => setTimeout(() => resolve('timeout'), 180000));
  if (await Promise.race([done, timeout]) === 'timeout') check(false, `${group} timed out`);
  return { module, attachment };
}

// As the page destroys an instance: its files are closed for it.
export async function destroy(instance) {
  await fs.detach(instance.attachment);
  instance.module.PThread.terminateAllThreads();
}

export async function run(factory, group, ...args) {
  await destroy(await start(factory, group, ...args));
}

// Empties both file systems and lifts their limits.
export async function resetFileSystems() {
  for (const type of ['persistent', 'temporary']) {
    await fs.configure(type, { available: true, quota: null });
    await fs.clear(type);
  }
}

export function finish(checks) {
  globalThis.testDone = checks().then(
    () => ({ passed, failed, lines }),
    (error) => {
      lines.push(`FAIL page: ${error.stack || error}`);
      return { passed, failed: failed + 1, lines };
    });
}
