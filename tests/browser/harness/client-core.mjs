// Reaches the client's closure from a test without the page exporting
// anything: the test serves js/main.js with one statement added before the
// closure's last one, copying chosen functions and state accessors into
// `globalThis.__client`. Everything else is the file as built.
import fs from 'node:fs';

const LAST_STATEMENT = /^(\s*)warmUpArgon2\(\);\s*$/m;

// Accessors made available as `__client.<name>`; state is read through getters
// so a test sees its current value.
const EXPOSE = `globalThis.__client = {
  deriveKeysArgon2, encryptData, decryptData, signMessage, bytesToHex, hexToBytes, logToUI,
  loadFromNodes, saveToNodes, splitPacket,
  get authToken() { return authToken; },
  get userHandle() { return userHandle; },
  get NODES() { return NODES; },
  get INACTIVITY_LIMIT_MS() { return INACTIVITY_LIMIT_MS; },
};`;

const NODE_LIST = /const NODES = \[[\s\S]*?\];/;

// The staged main.js with the exposing statement added and, when `nodes` (a
// list of base URLs) is given, the build's node list replaced by it.
export function instrumentedMainScript(mainScriptPath, nodes) {
  let source = fs.readFileSync(mainScriptPath, 'utf8');
  if (!LAST_STATEMENT.test(source)) throw new Error(`no closing statement found in ${mainScriptPath}`);
  source = source.replace(LAST_STATEMENT, (line, indent) => `${indent}${EXPOSE}\n${line}`);
  if (nodes) {
    if (!NODE_LIST.test(source)) throw new Error(`no node list found in ${mainScriptPath}`);
    const list = nodes.map((url, k) => ({ url, name: `Node ${k + 1}` }));
    source = source.replace(NODE_LIST, `const NODES = ${JSON.stringify(list)};`);
  }
  return source;
}

// Arms `page` so that its loads of js/main.js expose the closure. Call before
// page.goto(); `mainScriptPath` is the staged js/main.js; `nodes` optionally
// replaces the node list.
export async function exposeClientCore(page, mainScriptPath, { nodes } = {}) {
  const body = instrumentedMainScript(mainScriptPath, nodes);
  await page.route('**/js/main.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body }));
}
