// Serves a folder over HTTP on loopback (ephemeral port), as the web app's
// server would: the page in an ordinary browser, without the desktop host.
// With `assetServer: true` it answers as the program's own asset server
// does: a path that names no file gets the main page, and the content type
// is sniffed from the bytes (PNG, HTML) before the file extension is
// consulted; nothing is cached.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
  '.ico': 'image/vnd.microsoft.icon',
  '.txt': 'text/plain',
};

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The asset server's type: PNG and HTML by their first bytes (but an SVG by
// its name), else by the extension, else HTML.
function sniffedType(body, requestedPath) {
  const extension = path.extname(requestedPath);
  if (extension !== '.svg') {
    if (body.subarray(0, 8).equals(PNG_SIGNATURE)) return 'image/png';
    if (/^\s*(<!doctype html|<html|<head|<!--)/i.test(body.subarray(0, 64).toString('latin1')))
      return 'text/html';
  }
  return TYPES[extension]?.split(';')[0] ?? 'text/html';
}

// The file the asset server answers `urlPath` with: the file, the file with
// ".html", the folder's index.html, else the main page.
async function assetFile(root, urlPath) {
  const mainPage = path.join(root, 'index.html');
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return mainPage;
  }
  const resolved = path.resolve(root, '.' + path.posix.normalize('/' + decoded));
  if (!resolved.startsWith(root)) return mainPage;
  for (const candidate of [resolved, resolved + '.html', path.join(resolved, 'index.html')]) {
    try {
      if ((await fs.stat(candidate)).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return mainPage;
}

// Starts the server; resolves to { origin, port, close() }. `overrides` maps
// a path ("/js/config.js") to the text served in place of the file.
export async function serveFolder(root, { overrides = {}, assetServer = false } = {}) {
  const base = path.resolve(root);
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const override = overrides[url.pathname];
    if (override !== undefined) {
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(url.pathname)] ?? 'text/plain',
      });
      response.end(override);
      return;
    }
    if (assetServer) {
      try {
        const body = await fs.readFile(await assetFile(base, url.pathname));
        response.writeHead(200, {
          'Content-Type': sniffedType(body, url.pathname),
          'Content-Length': body.length,
          'Cache-Control': 'no-cache',
        });
        response.end(body);
      } catch {
        response.writeHead(500).end();
      }
      return;
    }
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(base, relative);
    if (!file.startsWith(base + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
