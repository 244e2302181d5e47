// The page-script runner of plugin-host (host/page_script.cc), in the page:
// each line is JSON, a message posted to the instance or a directive
//   {"$sleep": ms}                 let the page run for ms milliseconds
//   {"$await": TYPE, "match": {...}, "timeout_ms": N}
//                                  wait for a message of TYPE (whose data
//                                  contains "match") that no earlier await
//                                  took; messages that came already count
//   {"$destroy": true}             destroy the instance
// Blank lines are skipped. A bad line throws an Error whose message names
// it ("line N: ..."); so does a directive or a script object that throws.
// Main thread of the page.

import { matches, toScriptJson } from './var_json.mjs';

export const DEFAULT_AWAIT_TIMEOUT_MS = 30000;
// Nesting a script line may have; deeper lines are refused.
const MAX_DEPTH = 1000;
// Of the messages of one type that no await took, the page keeps the
// newest this many.
const UNAWAITED_KEPT_PER_TYPE = 256;
// The longest a timer of the page waits at once.
const MAX_TIMER_MS = 0x7fffffff;

// Resolves after |ms|, also beyond what one timer of the page can wait.
export function sleep(ms) {
  return new Promise((resolve) => {
    const step = () => {
      const now = Math.min(ms, MAX_TIMER_MS);
      ms -= now;
      setTimeout(ms > 0 ? step : resolve, now);
    };
    step();
  });
}

// The deepest nesting of brackets outside strings.
function nesting(text) {
  let depth = 0, deepest = 0, inString = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (inString) {
      if (c === '\\') ++i;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === '[' || c === '{') {
      deepest = Math.max(deepest, ++depth);
    } else if (c === ']' || c === '}') {
      --depth;
    }
  }
  return deepest;
}

function parseLine(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (nesting(text) > MAX_DEPTH) {
    throw new Error(`not JSON: nested deeper than ${MAX_DEPTH} levels`);
  }
  if (value === undefined) throw new Error(`not JSON: ${text}`);
  return value;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The directive's name when |value| is a directive line, else ''.
function directiveName(value) {
  if (!isObject(value)) return '';
  const names = Object.keys(value).filter((name) => name.startsWith('$'));
  if (names.length > 1) return '$';  // refused as unknown
  return names.length ? names[0] : '';
}

function messageType(message) {
  return isObject(message) && typeof message.type === 'string' ? message.type : '';
}

export class PageScript {
  // |instance|: what KelmoraModule.createInstance gives.
  constructor(instance) {
    this.instance = instance;
    this.lineNumber = 0;
    this.destroyedAtLine = 0;
    this.received = [];  // {message, awaited}
    this.wakeAwait = null;
    this.directives = new Map();
    this.scriptObjects = new Map();
    this.addDirective('$sleep', async (line) => {
      const ms = line.$sleep;
      if (typeof ms !== 'number' || ms < 0) {
        throw new Error('$sleep wants a number of milliseconds');
      }
      await sleep(ms);
    });
    this.addDirective('$await', (line) => this.await(line));
    this.addDirective('$destroy', async () => {
      await this.destroyInstance();
      this.destroyedAtLine = this.lineNumber;
    });
  }

  // |directive|(line) may throw an Error whose message becomes the line's.
  addDirective(name, directive) {
    this.directives.set(name, directive);
  }

  // |factory|(value) gives what stands for {"$name": value} in a message.
  addScriptObject(name, factory) {
    this.scriptObjects.set(name, factory);
  }

  // Every message of the instance, as it arrives.
  receive(message) {
    this.received.push({message, awaited: false});
    const type = messageType(message);
    const same = this.received.filter((entry) => !entry.awaited && messageType(entry.message) === type);
    if (same.length > UNAWAITED_KEPT_PER_TYPE) {
      this.received.splice(this.received.indexOf(same[0]), 1);
    }
    this.wakeAwait?.();
  }

  async destroyInstance() {
    if (!this.instance) return;
    const instance = this.instance;
    this.instance = null;
    await instance.destroy();
  }

  async runLine(text) {
    ++this.lineNumber;
    try {
      await this.play(text);
    } catch (error) {
      throw new Error(`line ${this.lineNumber}: ${error.message}`);
    }
  }

  // Every line of |lines| (an async iterable of texts) in turn.
  async runLines(lines) {
    for await (const text of lines) await this.runLine(text);
  }

  async play(text) {
    if (/^[ \t\r]*$/.test(text)) return;
    const value = parseLine(text);
    const name = directiveName(value);
    if (name) {
      const directive = this.directives.get(name);
      if (!directive) throw new Error(`unknown directive: ${text}`);
      await directive(value);
      return;
    }
    if (!this.instance) {
      throw new Error(`the instance was destroyed at line ${this.destroyedAtLine}`);
    }
    this.instance.postMessage(await this.withScriptObjects(value));
  }

  async withScriptObjects(value) {
    if (Array.isArray(value)) {
      const array = [];
      for (const element of value) array.push(await this.withScriptObjects(element));
      return array;
    }
    if (!isObject(value)) return value;
    const names = Object.keys(value);
    if (names.length === 1 && names[0].startsWith('$')) {
      const factory = this.scriptObjects.get(names[0]);
      if (!factory) throw new Error(`unknown script object ${names[0]}`);
      return factory(value[names[0]]);
    }
    const object = {};
    for (const name of names.sort()) object[name] = await this.withScriptObjects(value[name]);
    return object;
  }

  await(line) {
    const wanted = line.$await;
    if (typeof wanted !== 'string') throw new Error('$await wants a message type');
    if (!this.instance) {
      throw new Error(`the instance was destroyed at line ${this.destroyedAtLine}`);
    }
    const timeoutMs = typeof line.timeout_ms === 'number' ? Math.trunc(line.timeout_ms)
                                                          : DEFAULT_AWAIT_TIMEOUT_MS;
    const hasMatch = Object.prototype.hasOwnProperty.call(line, 'match');
    const accepts = (message) => messageType(message) === wanted &&
        (!hasMatch || matches(message.data, line.match));
    const take = () => {
      const entry = this.received.find((candidate) => !candidate.awaited && accepts(candidate.message));
      if (entry) entry.awaited = true;
      return Boolean(entry);
    };
    if (take()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.wakeAwait = null;
        let what = `"${wanted}"`;
        if (hasMatch) what += ` matching ${toScriptJson(line.match)}`;
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
      }, Math.min(Math.max(0, timeoutMs), MAX_TIMER_MS));
      this.wakeAwait = () => {
        if (!take()) return;
        clearTimeout(timer);
        this.wakeAwait = null;
        resolve();
      };
    });
  }
}
