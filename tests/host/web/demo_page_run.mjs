// Plays the demo page of make web-demo as a person would, in headless
// Chromium: serves it (host/web/web_demo.mjs), waits for the input, picks
// the output format, starts the edit, waits for the download link and
// saves what it links to:
//
//   node demo_page_run.mjs WEB_BUILD_DIR DEMO_FILES_DIR OUT_FILE mp4|gif
//
// Prints the page's message log on standard output. Node's one thread.

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HeadlessChromium } from '../../../host/web/headless_chromium.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SOURCE = resolve(HERE, '..', '..', '..');
const [build, demoFiles, outFile, format] = process.argv.slice(2);

const server = spawn(process.execPath, [join(SOURCE, 'host', 'web', 'web_demo.mjs'), build, demoFiles],
                     {stdio: ['ignore', 'pipe', 'inherit']});
const url = await new Promise((found, fail) => {
  let text = '';
  server.stdout.on('data', (chunk) => {
    text += chunk;
    const match = /(http:\/\/127\.0\.0\.1:\d+)\//.exec(text);
    if (match) found(match[1]);
  });
  server.once('exit', () => fail(new Error('the demo server ended')));
});

const browser = await HeadlessChromium.start();
const session = await browser.openTab();
const evaluate = (expression) => browser.evaluate(expression, session);
// Waits until |expression| is true in the page (the person sees it).
const until = async (expression, what, ms = 600000) => {
  const deadline = Date.now() + ms;
  while (!(await evaluate(`Boolean(${expression})`))) {
    if (Date.now() > deadline) throw new Error(`the page never showed ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
};

try {
  await browser.send('Page.navigate', {url: `${url}/`}, session);
  await until(`document.getElementById('start') && !document.getElementById('start').disabled`,
              'the input');
  await evaluate(`document.getElementById('format').value = ${JSON.stringify(format)}`);
  await evaluate(`document.getElementById('start').click()`);
  await until(`document.querySelector('#result a[download]')`, 'the download link');
  const base64 = await evaluate(`(async () => {
    const blob = await (await fetch(document.querySelector('#result a[download]').href)).blob();
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  })()`);
  writeFileSync(outFile, Buffer.from(base64, 'base64'));
  process.stdout.write(await evaluate(`document.getElementById('log').textContent`));
} finally {
  await browser.close();
  server.kill();
}
