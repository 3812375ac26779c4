#!/usr/bin/env node
// Serves the staged interface files over loopback for the browser side of the
// start-up benchmark, in a process of its own, answering as the program's
// own asset server does (testkit/browser/static-server.mjs, `assetServer`).
//
// Usage: static_server.mjs <www dir>
// Listens on 127.0.0.1 on an ephemeral port and prints "port <n>" once ready.
import { serveFolder } from '../../testkit/browser/static-server.mjs';

const server = await serveFolder(process.argv[2] ?? '.', { assetServer: true });
process.stdout.write(`port ${server.port}\n`);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
