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
  get authToken() { return authToken; },
  get userHandle() { return userHandle; },
  get NODES() { return NODES; },
  get INACTIVITY_LIMIT_MS() { return INACTIVITY_LIMIT_MS; },
};`;

// The staged main.js with the exposing statement added.
export function instrumentedMainScript(mainScriptPath) {
  const source = fs.readFileSync(mainScriptPath, 'utf8');
  if (!LAST_STATEMENT.test(source)) throw new Error(`no closing statement found in ${mainScriptPath}`);
  return source.replace(LAST_STATEMENT, (line, indent) => `${indent}${EXPOSE}\n${line}`);
}

// Arms `page` so that its loads of js/main.js expose the closure. Call before
// page.goto(); `mainScriptPath` is the staged js/main.js.
export async function exposeClientCore(page, mainScriptPath) {
  const body = instrumentedMainScript(mainScriptPath);
  await page.route('**/js/main.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body }));
}
