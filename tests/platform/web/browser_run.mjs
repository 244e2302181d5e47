// Opens a test page in headless Chromium and prints what it reports.
//
//   node browser_run.mjs --root DIR --page PATH [--timeout-ms N]
//
// DIR is served cross-origin isolated (host/web/page_server.mjs). The page
// reports by setting `globalThis.testDone` to a promise of {passed, failed,
// lines}: the lines and "N passed, N failed" go to standard output, console
// lines of the page and its workers to standard error. Exit status 0 when
// something passed and nothing failed. Node's one thread.

import { HeadlessChromium } from '../../../host/web/headless_chromium.mjs';
import { startPageServer } from '../../../host/web/page_server.mjs';

const args = process.argv.slice(2);
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const root = option('--root');
const page = option('--page');
const timeoutMs = Number(option('--timeout-ms', '600000'));
if (!root || !page) {
  process.stderr.write('usage: browser_run.mjs --root DIR --page PATH [--timeout-ms N]\n');
  process.exit(2);
}

function describe(value) {
  if (value.type === 'string') return value.value;
  if ('value' in value) return JSON.stringify(value.value);
  return value.description || value.type;
}

const server = await startPageServer({ '/': root });
const browser = await HeadlessChromium.start();
let status = 1;
const timer = setTimeout(() => {
  process.stderr.write(`browser_run: no result within ${timeoutMs} ms\n`);
  browser.kill();
  process.exit(1);
}, timeoutMs);

// Console lines of the page and of every worker it starts (workers wait
// for the debugger until their console is followed).
browser.onEvent(({ method, params, sessionId }) => {
  if (method === 'Runtime.consoleAPICalled') {
    process.stderr.write(`[${params.type}] ${params.args.map(describe).join(' ')}\n`);
  } else if (method === 'Runtime.exceptionThrown') {
    const details = params.exceptionDetails;
    process.stderr.write(`[exception] ${details.exception?.description || details.text}\n`);
  } else if (method === 'Target.attachedToTarget') {
    const worker = params.sessionId;
    const follow = { autoAttach: true, waitForDebuggerOnStart: true, flatten: true };
    browser.send('Runtime.enable', {}, worker).catch(() => {});
    browser.send('Target.setAutoAttach', follow, worker).catch(() => {});
    browser.send('Runtime.runIfWaitingForDebugger', {}, worker).catch(() => {});
  }
});

try {
  const session = await browser.openTab();
  await browser.send('Runtime.enable', {}, session);
  await browser.send('Target.setAutoAttach',
                     { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, session);
  await browser.send('Page.navigate', { url: `${server.url}/${page.replace(/^\//, '')}` }, session);
  const expression = `(async () => {
    while (!globalThis.testDone) await new Promise((resolve) => setTimeout(resolve, 20));
    return JSON.stringify(await globalThis.testDone);
  })()`;
  const result = await browser.send('Runtime.evaluate',
                                    { expression, awaitPromise: true, returnByValue: true },
                                    session);
  if (result.exceptionDetails) {
    process.stderr.write(`browser_run: ${result.exceptionDetails.exception?.description}\n`);
  } else {
    const outcome = JSON.parse(result.result.value);
    for (const line of outcome.lines || []) process.stdout.write(`${line}\n`);
    process.stdout.write(`${outcome.passed} passed, ${outcome.failed} failed\n`);
    status = outcome.failed === 0 && outcome.passed > 0 ? 0 : 1;
  }
} catch (error) {
  process.stderr.write(`browser_run: ${error.message}\n`);
}
clearTimeout(timer);
await browser.close();
server.close();
process.exit(status);
