// plugin-host-web: plugin-host's command for the web build. Loads a wasm
// module in a page of headless Chromium, creates one instance and plays a
// page script against it (host/web/runner.mjs), with plugin-host's
// arguments, output and exit statuses:
//
//   plugin-host-web MODULE.wasm|MODULE.js [--persistent DIR] [--temporary DIR]
//                   [--no-persistent] [--no-temporary]
//                   [--persistent-quota BYTES] [--temporary-quota BYTES] [SCRIPT]
//
// The files of DIR are what the page's file system starts with; when the
// run ends, DIR receives the files the module left (and loses those it
// removed). Every message goes to standard output as a JSON line, console
// lines to standard error; a crash ends the command by the signal it names,
// after the "stack_trace" message. KELMORA_WEB_DEBUG=1 adds the page's own
// console and the browser's log on standard error.
//
// Node's one thread.

import {
  closeSync, createWriteStream, existsSync, mkdirSync, openSync, readdirSync,
  renameSync, rmSync, statSync, createReadStream,
} from 'node:fs';
import { dirname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HeadlessChromium } from './headless_chromium.mjs';
import { send, startPageServer } from './page_server.mjs';

const HOST_WEB = dirname(fileURLToPath(import.meta.url));
const SOURCE = resolve(HOST_WEB, '..', '..');
const DEBUG = process.env.KELMORA_WEB_DEBUG === '1';
const ENDED = 'the browser ended (KELMORA_WEB_DEBUG=1 shows its log)';

const USAGE =
    'usage: plugin-host-web MODULE.wasm [--persistent DIR] [--temporary DIR]\n' +
    '                       [--no-persistent] [--no-temporary]\n' +
    '                       [--persistent-quota BYTES] [--temporary-quota BYTES] [SCRIPT]\n' +
    'Plays SCRIPT (JSON lines; standard input when absent) against one instance\n' +
    'of the wasm module in headless Chromium. Messages from the module go to\n' +
    'standard output as JSON lines, console lines to standard error. A quota\n' +
    'makes writes that would make the files of that file system larger fail\n' +
    'with ENOSPC, as on a full disk.\n';

function parseArguments(argv) {
  const options = {
    module: '', script: '', persistent: 'html5fs/persistent', temporary: 'html5fs/temporary',
    persistentQuota: null, temporaryQuota: null,
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if ((arg === '--persistent' || arg === '--temporary') && i + 1 < argv.length) {
      options[arg.slice(2)] = argv[++i];
    } else if ((arg === '--persistent-quota' || arg === '--temporary-quota') && i + 1 < argv.length) {
      const text = argv[++i];
      if (!/^[0-9]+$/.test(text) || BigInt(text) > 2n ** 63n - 1n) return null;
      options[arg === '--persistent-quota' ? 'persistentQuota' : 'temporaryQuota'] = Number(text);
    } else if (arg === '--no-persistent') {
      options.persistent = '';
    } else if (arg === '--no-temporary') {
      options.temporary = '';
    } else if (arg.startsWith('-') && arg !== '-') {
      return null;
    } else if (!options.module) {
      options.module = arg;
    } else if (!options.script) {
      options.script = arg;
    } else {
      return null;
    }
  }
  return options.module ? options : null;
}

// Every file and directory below |dir|, as paths relative to it.
function listTree(dir, prefix = '') {
  const entries = [];
  for (const entry of readdirSync(join(dir, prefix), {withFileTypes: true})) {
    const path = prefix ? `${prefix}/${entry.name}` : entry.name;
    let info;
    try {
      info = statSync(join(dir, path));
    } catch {
      continue;
    }
    if (info.isDirectory()) {
      entries.push({path, kind: 'directory'});
      entries.push(...listTree(dir, path));
    } else if (info.isFile()) {
      entries.push({path, kind: 'file', size: info.size});
    }
  }
  return entries;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

// |relative| inside |dir|, or null.
function inside(dir, relative) {
  const path = resolve(dir, relative);
  return path.startsWith(dir + sep) ? path : null;
}

function writeOut(stream, text) {
  return new Promise((resolve) => stream.write(text, resolve));
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (!options) {
    process.stderr.write(USAGE);
    return {status: 2};
  }
  const dirs = {persistent: options.persistent, temporary: options.temporary};
  for (const type of Object.keys(dirs)) {
    if (!dirs[type]) continue;
    dirs[type] = resolve(dirs[type]);
    try {
      mkdirSync(dirs[type], {recursive: true});
      if (!statSync(dirs[type]).isDirectory()) throw new Error();
    } catch {
      process.stderr.write(`plugin-host: cannot create directory ${dirs[type]}\n`);
      return {status: 2};
    }
  }
  let scriptFd = -1;
  if (options.script) {
    try {
      scriptFd = openSync(options.script, 'r');
    } catch (error) {
      process.stderr.write(`plugin-host: cannot open script ${options.script}: ${error.message}\n`);
      return {status: 2};
    }
  }
  // Node opens a closed standard input on /dev/null; the command's
  // wrapper tells.
  const stdinOpen = process.env.KELMORA_STDIN_CLOSED !== '1';

  const moduleBase = resolve(options.module).replace(/\.(js|wasm)$/, '');
  const missing = ['.js', '.wasm'].map((ext) => moduleBase + ext).filter((file) => !existsSync(file));
  if (missing.length) {
    process.stderr.write(`plugin-host: cannot load module: ${missing[0]}: No such file or directory\n`);
    return {status: 1};
  }
  const hasFileLayer = existsSync(join(SOURCE, 'platform', 'nacl_io', 'web', 'file_systems.mjs'));

  const config = {
    module: `/module/${moduleBase.slice(dirname(moduleBase).length + 1)}.wasm`,
    noScript: !options.script && !stdinOpen,
    fileSystems: hasFileLayer ? {
      persistent: {available: Boolean(dirs.persistent), quota: options.persistentQuota},
      temporary: {available: Boolean(dirs.temporary), quota: options.temporaryQuota},
    } : null,
  };

  // The page's requests for its configuration, its script and the files.
  const handle = async (request, response, path) => {
    if (path === '/run/config') {
      send(response, 200, JSON.stringify(config), 'application/json');
      return true;
    }
    if (path === '/run/script') {
      if (config.noScript) {
        send(response, 200, '');
        return true;
      }
      response.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store'});
      const source = scriptFd >= 0 ? createReadStream(null, {fd: scriptFd, autoClose: false})
                                   : process.stdin;
      source.pipe(response);
      return true;
    }
    const files = /^\/run\/files\/(persistent|temporary)(?:\/(.*))?$/.exec(path);
    if (!files || !dirs[files[1]]) return false;
    const dir = dirs[files[1]];
    if (files[2] === undefined) {
      if (request.method === 'GET') {
        send(response, 200, JSON.stringify(listTree(dir)), 'application/json');
        return true;
      }
      // What the file system holds now: the rest goes from the directory.
      const entries = JSON.parse(await readBody(request));
      const kept = new Set(entries.map((entry) => entry.path));
      for (const entry of listTree(dir).reverse()) {
        if (!kept.has(entry.path)) rmSync(join(dir, entry.path), {recursive: true, force: true});
      }
      for (const entry of entries) {
        const target = inside(dir, entry.path);
        if (target && entry.kind === 'directory') mkdirSync(target, {recursive: true});
      }
      send(response, 200, '[]', 'application/json');
      return true;
    }
    const target = inside(dir, files[2]);
    if (!target) return false;
    if (request.method === 'GET') {
      if (!existsSync(target) || !statSync(target).isFile()) return false;
      response.writeHead(200, {'Content-Type': 'application/octet-stream',
                               'Content-Length': statSync(target).size});
      createReadStream(target).pipe(response);
      return true;
    }
    if (request.method === 'PUT') {
      // A new file put in place of the old one: a link to the old one
      // keeps what it had.
      mkdirSync(dirname(target), {recursive: true});
      const partial = `${target}.plugin-host-web-partial`;
      await new Promise((done, fail) => {
        const file = createWriteStream(partial);
        request.pipe(file);
        file.on('finish', done);
        file.on('error', fail);
      });
      renameSync(partial, target);
      send(response, 200);
      return true;
    }
    return false;
  };

  const server = await startPageServer({
    '/host/': HOST_WEB,
    '/files/': join(SOURCE, 'platform', 'nacl_io', 'web'),
    '/module/': dirname(moduleBase),
  }, handle);

  let browser = null;
  // Ended from outside: the browser and its profile go too.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      browser?.kill();
      browser?.removeProfile();
      process.kill(process.pid, signal);
    });
  }
  try {
    browser = await HeadlessChromium.start({logPath: DEBUG ? '/dev/stderr' : null});
    return await playInBrowser(browser, server.url).catch((error) => {
      throw browser.process.exitCode !== null || browser.process.signalCode !== null
          ? new Error(ENDED) : error;
    });
  } finally {
    await browser?.close();
    server.close();
    if (scriptFd >= 0) closeSync(scriptFd);
  }
}

// Opens the runner page and prints what it reports until it is done;
// resolves to {status} or {signal}.
async function playInBrowser(browser, url) {
  let finish;
  const finished = new Promise((resolve) => { finish = resolve; });
  let writing = Promise.resolve();
  browser.onEvent((event) => {
    if (event.method === 'Runtime.bindingCalled' && event.params.name === 'kelmoraHost') {
      const what = JSON.parse(event.params.payload);
      if (what.out !== undefined) writing = writing.then(() => writeOut(process.stdout, what.out));
      if (what.err !== undefined) writing = writing.then(() => writeOut(process.stderr, what.err));
      if (what.done) finish(what.done);
    } else if (event.method === 'Inspector.targetCrashed') {
      process.stderr.write('plugin-host: the page crashed\n');
      finish({status: 1});
    } else if (DEBUG && event.method === 'Runtime.consoleAPICalled') {
      const text = event.params.args.map((arg) => arg.value ?? arg.description ?? '').join(' ');
      process.stderr.write(`[page ${event.params.type}] ${text}\n`);
    } else if (DEBUG && event.method === 'Runtime.exceptionThrown') {
      const details = event.params.exceptionDetails;
      process.stderr.write(`[page exception] ${details.exception?.description ?? details.text}\n`);
    }
  });
  const session = await browser.openTab();
  await browser.send('Runtime.enable', {}, session);
  await browser.send('Inspector.enable', {}, session);
  await browser.send('Runtime.addBinding', {name: 'kelmoraHost'}, session);
  await browser.send('Page.navigate', {url: `${url}/host/runner.html`}, session);
  const outcome = await Promise.race([finished, browser.exited.then(() => {
    throw new Error(ENDED);
  })]);
  await writing;
  return outcome;
}

main().then(async (outcome) => {
  process.stdin.destroy();
  if (outcome.signal) {
    await writeOut(process.stdout, '');
    await writeOut(process.stderr, '');
    // Dies of the signal, as the plug-in process did.
    process.kill(process.pid, outcome.signal);
    return;
  }
  process.exitCode = outcome.status;
}, (error) => {
  process.stderr.write(`plugin-host: ${error.message}\n`);
  process.exitCode = 1;
});
