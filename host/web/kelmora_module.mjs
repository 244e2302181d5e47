// The page's API for the modules: load a module, create instances, post
// them messages and hear everything they send.
//
//   const module = await KelmoraModule.load('/build/edit_module.js');
//   const instance = await module.createInstance({
//     onMessage(message, bytes) {...},    // every message the instance posts
//                                         // (bytes: as var_wire.mjs reads them)
//     onConsole(level, text) {...},       // its console lines ('LOG', 'ERROR', ...)
//     onCrash(signal) {...},              // it died (after its "stack_trace")
//     onExit(status) {...},               // it ended the plug-in process
//     fileSystems,                        // file_systems.mjs of the page, or null
//   });
//   instance.postMessage({type: 'start', data: {...}});
//   await instance.destroy();
//
// Each instance is an instantiation of its own (one plug-in process per
// embed): its threads and its memory go when it is destroyed. The page's
// main thread never waits for the module. Main thread of the page only.

import { decodeVar, encodeVar } from './var_wire.mjs';

const LEVELS = ['TIP', 'LOG', 'WARNING', 'ERROR'];
// Kinds of what the module sends (platform/ppweb/page_queue.h).
const STARTED = 1, MESSAGE = 2, CONSOLE = 3, DESTROYED = 4, CRASHED = 5;
const textDecoder = new TextDecoder();
// How long a crash report may take after the crash.
const CRASH_REPORT_WAIT_MS = 3000;

let nextInstanceId = 1;
// Module scripts load one at a time: each defines the same global.
let scriptsLoaded = Promise.resolve();

function siblingUrl(url, extension) {
  return url.replace(/\.(js|wasm)$/, '') + extension;
}

// The factory that the module's script defines (kelmoraModuleFactory),
// whatever the file is called; the window's name is cleared again.
function loadFactory(url) {
  const loaded = scriptsLoaded.then(() => new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = url;
    script.onload = () => {
      const factory = window.kelmoraModuleFactory;
      window.kelmoraModuleFactory = undefined;
      script.remove();
      if (typeof factory === 'function') resolve(factory);
      else reject(new Error(`module ${url} has no factory`));
    };
    script.onerror = () => reject(new Error(`cannot load module: ${url}`));
    document.head.appendChild(script);
  }));
  scriptsLoaded = loaded.catch(() => {});
  return loaded;
}

export class KelmoraModule {
  // |url|: the module's .js or .wasm.
  static async load(url) {
    const absolute = new URL(url, document.baseURI).href;
    const scriptUrl = siblingUrl(absolute, '.js');
    const [compiled, factory] = await Promise.all([
      fetch(siblingUrl(absolute, '.wasm')).then((response) => {
        if (!response.ok) throw new Error(`cannot load module: ${url}: HTTP ${response.status}`);
        return WebAssembly.compileStreaming(response);
      }),
      loadFactory(scriptUrl),
    ]);
    return new KelmoraModule(factory, compiled, scriptUrl);
  }

  constructor(factory, compiled, scriptUrl) {
    this.factory = factory;
    this.compiled = compiled;
    this.scriptUrl = scriptUrl;
  }

  async createInstance(handlers = {}) {
    const instance = new KelmoraInstance(nextInstanceId++, handlers);
    await instance.start(this);
    return instance;
  }
}

class KelmoraInstance {
  constructor(id, handlers) {
    this.id = id;
    this.handlers = handlers;
    this.runtime = null;
    this.fileChannel = null;
    // 'starting', 'running', 'destroying', 'gone'.
    this.state = 'starting';
    this.destroyed = null;
    this.filesLetGo = Promise.resolve();
  }

  async start(module) {
    let started;
    const startedPromise = new Promise((resolve) => { started = resolve; });
    let destroyedResolve;
    this.destroyed = new Promise((resolve) => { destroyedResolve = resolve; });
    const crashed = (signal) => {
      if (this.state === 'gone') return;
      this.end();
      started({ok: false, error: 'the module crashed'});
      this.handlers.onCrash?.(signal);
      destroyedResolve();
    };
    // What the module sends, in its order (platform/ppweb/page_queue.h).
    const deliver = (kind, a, b, bytes) => {
      if (this.state === 'gone') return;
      switch (kind) {
        case STARTED:
          started({ok: b !== 0, error: textDecoder.decode(bytes)});
          return;
        case MESSAGE:
          this.handlers.onMessage?.(decodeVar(bytes), bytes);
          return;
        case CONSOLE:
          this.handlers.onConsole?.(LEVELS[b] ?? 'LOG', textDecoder.decode(bytes));
          return;
        case DESTROYED:
          this.end();
          destroyedResolve();
          return;
        case CRASHED:
          crashed(b);
          return;
      }
    };
    const compiled = module.compiled;
    this.runtime = await module.factory({
      mainScriptUrlOrBlob: module.scriptUrl,
      // The module's other files are beside its script, named as it is.
      locateFile: (path) => siblingUrl(module.scriptUrl, path.replace(/^[^.]*/, '')),
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance, compiled));
        return {};
      },
      // A crashed thread says so at once; its report normally follows.
      onAbort: (what) => {
        const crash = /^kelmora-crash:(\d+)$/.exec(String(what));
        if (crash) setTimeout(() => crashed(Number(crash[1])), CRASH_REPORT_WAIT_MS);
      },
      onExit: (status) => {
        if (this.state === 'gone') return;
        this.end();
        started({ok: false, error: `the module exited with status ${status}`});
        this.handlers.onExit?.(status);
        destroyedResolve();
      },
      // The runtime's own complaints, for whoever watches the console.
      print: (text) => console.log(text),
      printErr: (text) => console.warn(text),
    });
    this.stopListening = this.runtime.kelmoraListen(deliver);
    const fileSystems = this.handlers.fileSystems;
    // A module without the file layer (a test module) has no channel.
    if (fileSystems && this.runtime._nacl_io_web_channel) {
      this.fileSystems = fileSystems;
      this.fileChannel = fileSystems.attach(this.runtime.wasmMemory,
                                            this.runtime._nacl_io_web_channel());
    }
    this.runtime._kelmora_start(this.id);
    const result = await startedPromise;
    if (!result.ok) {
      this.end();
      throw new Error(result.error);
    }
    this.state = 'running';
  }

  postMessage(message) {
    if (this.state !== 'running') return;
    this.runtime.kelmoraPost(this.id, encodeVar(message));
  }

  // Resolves once the instance is gone, its threads ended and its files
  // let go.
  async destroy() {
    if (this.state === 'running') {
      this.state = 'destroying';
      this.runtime._kelmora_destroy(this.id);
    }
    await this.destroyed;
    await this.filesLetGo;
  }

  // The plug-in process ends (destroyed, crashed or exited): its threads
  // go, and with them its memory; the files it left open are closed.
  end() {
    if (this.state === 'gone') return;
    this.state = 'gone';
    this.stopListening?.();
    this.runtime?.PThread.terminateAllThreads();
    this.runtime = null;
    if (this.fileChannel !== null) {
      this.filesLetGo = this.fileSystems.detach(this.fileChannel);
      this.fileChannel = null;
    }
  }
}
