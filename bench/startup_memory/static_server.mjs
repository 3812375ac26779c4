#!/usr/bin/env node
// Serves the staged interface files over loopback for the browser side of the
// start-up benchmark, answering as the program's own asset server does:
// a path that names no file gets the main page, and the content type is
// sniffed from the bytes (PNG, HTML) before the file extension is consulted.
//
// Usage: static_server.mjs <www dir>
// Listens on 127.0.0.1 on an ephemeral port and prints "port <n>" once ready.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? '.');
const mainPage = path.join(root, 'index.html');

const typesByExtension = {
  '.css': 'text/css',
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
  '.ico': 'image/vnd.microsoft.icon',
  '.txt': 'text/plain',
};

function contentType(body, requestedPath) {
  const extension = path.extname(requestedPath);
  if (extension !== '.svg') {
    if (body.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
      return 'image/png';
    }
    if (/^\s*(<!doctype html|<html|<head|<!--)/i.test(body.subarray(0, 64).toString('latin1'))) {
      return 'text/html';
    }
  }
  return typesByExtension[extension] ?? 'text/html';
}

function fileFor(urlPath) {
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
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return mainPage;
}

const server = http.createServer((request, response) => {
  const urlPath = new URL(request.url, 'http://127.0.0.1').pathname;
  const file = fileFor(urlPath);
  fs.readFile(file, (error, body) => {
    if (error) {
      response.writeHead(500).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': contentType(body, urlPath),
      'Content-Length': body.length,
      'Cache-Control': 'no-cache',
    });
    response.end(body);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
