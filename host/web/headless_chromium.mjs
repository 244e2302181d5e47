// Headless Chromium driven over its DevTools pipe (descriptors 3 and 4), so
// that no driver package is needed. Node's one thread.

import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, rmSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = process.env.KELMORA_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--mute-audio', '--autoplay-policy=no-user-gesture-required',
  // A page in the background tab of a headless browser must not be slowed.
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];

export class HeadlessChromium {
  // Starts the browser with a fresh profile; its own output goes to
  // |logPath| (or nowhere).
  static async start({logPath = null, extraFlags = []} = {}) {
    const browser = new HeadlessChromium();
    browser.profile = mkdtempSync(join(tmpdir(), 'kelmora-chromium-'));
    const log = logPath ? openSync(logPath, 'w') : 'ignore';
    browser.process = spawn(CHROMIUM, [
      ...CHROMIUM_FLAGS, ...extraFlags, '--remote-debugging-pipe',
      `--user-data-dir=${browser.profile}`, 'about:blank',
    ], {stdio: ['ignore', log, log, 'pipe', 'pipe'], detached: true});
    if (typeof log === 'number') closeSync(log);
    browser.exited = new Promise((resolve) => browser.process.once('exit', resolve));
    // Calls of a browser that ended are never answered.
    browser.exited.then(() => {
      for (const call of browser.calls.values()) call.reject(new Error('the browser ended'));
      browser.calls.clear();
    });
    await new Promise((resolve, reject) => {
      browser.process.once('spawn', resolve);
      browser.process.once('error', (error) => reject(new Error(`cannot start ${CHROMIUM}: ${error.message}`)));
    });
    browser.commands = browser.process.stdio[3];
    browser.commands.on('error', () => {});
    let pending = Buffer.alloc(0);
    browser.process.stdio[4].on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      let end;
      while ((end = pending.indexOf(0)) >= 0) {
        const text = pending.subarray(0, end).toString('utf8');
        pending = pending.subarray(end + 1);
        browser.dispatch(JSON.parse(text));
      }
    });
    return browser;
  }

  constructor() {
    this.nextId = 1;
    this.calls = new Map();
    this.listeners = [];
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.calls.get(message.id);
      this.calls.delete(message.id);
      if (!call) return;
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  // One DevTools command, for the browser or for |sessionId|'s target.
  send(method, params = {}, sessionId = undefined) {
    if (this.process.exitCode !== null || this.process.signalCode !== null) {
      return Promise.reject(new Error('the browser ended'));
    }
    const id = this.nextId++;
    const message = {id, method, params};
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.calls.set(id, {resolve, reject, method});
      this.commands.write(JSON.stringify(message) + '\0');
    });
  }

  // |listener|(event) sees every event: {method, params, sessionId}.
  onEvent(listener) {
    this.listeners.push(listener);
  }

  // The value of |expression| in |sessionId|'s page (a promise is awaited);
  // rejects with the page's exception.
  async evaluate(expression, sessionId) {
    const {result, exceptionDetails} = await this.send(
        'Runtime.evaluate', {expression, awaitPromise: true, returnByValue: true}, sessionId);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? expression);
    return result.value;
  }

  // A new tab, attached; resolves to its session id.
  async openTab() {
    const {targetId} = await this.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await this.send('Target.attachToTarget', {targetId, flatten: true});
    return sessionId;
  }

  async close() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.kill(), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    this.removeProfile();
  }

  removeProfile() {
    rmSync(this.profile, {recursive: true, force: true});
  }

  // The browser and every helper process it started.
  kill() {
    try {
      process.kill(-this.process.pid, 'SIGKILL');
    } catch {
      // Gone already.
    }
  }
}
