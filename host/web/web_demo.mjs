// make web-demo: serves the demo page (host/web/demo) with the web build
// on 127.0.0.1 and prints its address; runs until interrupted.
//
//   node host/web/web_demo.mjs WEB_BUILD_DIR DEMO_FILES_DIR [PORT]
//
// DEMO_FILES_DIR holds demo_recording.webm (make demo writes it). Node's
// one thread.

import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startPageServer } from './page_server.mjs';

const HOST_WEB = dirname(fileURLToPath(import.meta.url));
const SOURCE = resolve(HOST_WEB, '..', '..');
const [build, demoFiles, port] = process.argv.slice(2);
if (!build || !demoFiles) {
  process.stderr.write('usage: web_demo.mjs WEB_BUILD_DIR DEMO_FILES_DIR [PORT]\n');
  process.exit(2);
}

const server = await startPageServer({
  '/host/': HOST_WEB,
  '/files/': join(SOURCE, 'platform', 'nacl_io', 'web'),
  '/build/': resolve(build),
  '/demo/': resolve(demoFiles),
}, (request, response, path) => {
  if (path !== '/') return false;
  response.writeHead(302, {Location: '/host/demo/index.html'});
  response.end();
  return true;
}, Number(port ?? 0));
process.stdout.write(`The demo page: ${server.url}/ (open it in Chromium; Ctrl-C ends the server)\n`);
