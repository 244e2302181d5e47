// Serves a page on 127.0.0.1, cross-origin isolated (shared memory and wasm
// threads need it): every response carries Cross-Origin-Opener-Policy
// same-origin and Cross-Origin-Embedder-Policy require-corp. Node's one
// thread.

import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.webm': 'video/webm',
  '.mp4': 'video/mp4',
  '.gif': 'image/gif',
  '.png': 'image/png',
};

export const ISOLATION_HEADERS = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cache-Control': 'no-store',
};

export function send(response, status, body = '', type = 'text/plain; charset=utf-8') {
  response.writeHead(status, {...ISOLATION_HEADERS, 'Content-Type': type});
  response.end(body);
}

// The file |path| (URL path below |prefix|) of |dir|, or null when it
// leaves |dir| or is no file.
function fileUnder(dir, relative) {
  const file = normalize(join(dir, relative));
  if (file !== dir && !file.startsWith(dir.endsWith(sep) ? dir : dir + sep)) return null;
  try {
    return statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

export function sendFile(response, file, headOnly = false) {
  const size = statSync(file).size;
  response.writeHead(200, {
    ...ISOLATION_HEADERS,
    'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
    'Content-Length': size,
  });
  if (headOnly) response.end();
  else createReadStream(file).pipe(response);
}

// |mounts|: URL prefix ('/host/') -> directory. |handle|(request, response,
// path) answers other requests and returns true, or false for a 404.
// Listens on |port| (0: any free one). Resolves to the server once it
// listens; server.url is its address.
export function startPageServer(mounts, handle = () => false, port = 0) {
  const server = createServer(async (request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    } catch {
      return send(response, 400);
    }
    try {
      for (const [prefix, dir] of Object.entries(mounts)) {
        if (!path.startsWith(prefix)) continue;
        const file = fileUnder(dir, path.slice(prefix.length));
        if (file && (request.method === 'GET' || request.method === 'HEAD')) {
          return sendFile(response, file, request.method === 'HEAD');
        }
      }
      if (!(await handle(request, response, path))) send(response, 404);
    } catch (error) {
      if (!response.headersSent) send(response, 500, String(error));
      else response.destroy();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.url = `http://127.0.0.1:${server.address().port}`;
      resolve(server);
    });
  });
}
