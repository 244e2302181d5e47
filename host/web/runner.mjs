// The page that plugin-host-web opens: loads the module, creates one
// instance, plays the page script against it and prints what reaches the
// page, as plugin-host does. It talks to plugin_host_web.mjs through the
// page's server (/run/...) and the binding kelmoraHost (output, in order).

import { KelmoraModule } from './kelmora_module.mjs';
import { PageScript } from './page_script.mjs';
import { installScriptExtensions } from './script_extensions.mjs';
import { varBytesToJson } from './var_wire.mjs';

const report = (what) => window.kelmoraHost(JSON.stringify(what));
const out = (line) => report({out: line + '\n'});
const err = (line) => report({err: line + '\n'});

const FILE_SYSTEMS = ['persistent', 'temporary'];

// The script's lines as they come (standard input may be a live pipe).
async function* scriptLines() {
  const response = await fetch('/run/script');
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  for (;;) {
    const {value, done} = await reader.read();
    if (done) break;
    pending += value;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      yield pending.slice(0, end);
      pending = pending.slice(end + 1);
    }
  }
  if (pending) yield pending;
}

async function json(url, options) {
  const response = await fetch(url, options);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.json();
}

// Files whose size and time have not changed since they came in are not
// sent back.
const imported = new Map();

async function importFiles(fs, config) {
  for (const type of FILE_SYSTEMS) {
    const system = config.fileSystems[type];
    await fs.configure(type, {available: system.available, quota: system.quota});
    if (!system.available) continue;
    await fs.clear(type);
    for (const entry of await json(`/run/files/${type}`)) {
      if (entry.kind === 'directory') await fs.makeDirectory(type, entry.path);
      else await fs.importFile(type, entry.path, `/run/files/${type}/${encodeURI(entry.path)}`);
    }
    for (const entry of await fs.list(type)) {
      if (entry.kind !== 'file') continue;
      const file = await fs.readFile(type, entry.path);
      imported.set(`${type}/${entry.path}`, `${file.size}:${file.lastModified}`);
    }
  }
}

async function exportFiles(fs, config) {
  for (const type of FILE_SYSTEMS) {
    if (!config.fileSystems[type].available) continue;
    const entries = await fs.list(type);
    for (const entry of entries) {
      if (entry.kind !== 'file') continue;
      const file = await fs.readFile(type, entry.path);
      if (imported.get(`${type}/${entry.path}`) === `${file.size}:${file.lastModified}`) continue;
      const response = await fetch(`/run/files/${type}/${encodeURI(entry.path)}`,
                                   {method: 'PUT', body: file});
      if (!response.ok) throw new Error(`cannot write back ${type}/${entry.path}`);
    }
    await json(`/run/files/${type}`, {method: 'POST', body: JSON.stringify(entries)});
  }
}

async function run() {
  const config = await json('/run/config');
  let fs = null;
  if (config.fileSystems) {
    fs = await import('/files/file_systems.mjs');
    fs.start();
    await importFiles(fs, config);
  }
  let module;
  try {
    module = await KelmoraModule.load(config.module);
  } catch (error) {
    return {status: 1, error: error.message};
  }

  const script = new PageScript(null);
  let died;
  const death = new Promise((resolve) => { died = resolve; });
  let instance;
  try {
    instance = await module.createInstance({
      onMessage(message, bytes) {
        out(varBytesToJson(bytes));
        script.receive(message);
      },
      onConsole(level, text) {
        err(`${level} ${text.endsWith('\n') ? text.slice(0, -1) : text}`);
      },
      onCrash: (signal) => died({signal}),
      onExit: (status) => died({status, exited: true}),
      fileSystems: fs,
    });
  } catch (error) {
    return {status: 1, error: error.message};
  }
  script.instance = instance;
  installScriptExtensions(script);

  const played = (async () => {
    if (config.noScript) throw new Error('no script: standard input is closed');
    await script.runLines(scriptLines());
  })().then(() => ({status: 0}), (error) => ({status: 1, error: error.message}));
  let outcome = await Promise.race([played, death]);
  if (outcome.signal === undefined && !outcome.exited) {
    // The instance is destroyed cleanly either way, unless it died.
    const ended = await Promise.race([script.destroyInstance().then(() => null), death]);
    if (ended) outcome = ended;
  }
  // Gone either way: this waits for its files to be let go.
  await instance.destroy();
  if (fs) await exportFiles(fs, config);
  return outcome;
}

run().then((outcome) => {
  if (outcome.error) err(`plugin-host: ${outcome.error}`);
  report({done: outcome});
}, (error) => {
  err(`plugin-host: ${error.message}`);
  report({done: {status: 1}});
});
