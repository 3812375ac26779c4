// The deployment settings module (js/config.js) for a test: the client then
// talks to nodes on ephemeral ports instead of the build's node origins.
// Only the settings are replaced; every other file is served as built.

// `sealBounds`: when rooms seal their heads into pages (see
// public/js/room-pages.js DEFAULT_SEAL_BOUNDS; missing members keep theirs).
export function configModule(
  nodeUrls,
  { inviteBase = 'http://127.0.0.1:8401', sealBounds = null } = {},
) {
  const nodes = nodeUrls.map((url, k) => ({ url, name: `Node ${k + 1}` }));
  return [
    `export const NODES = Object.freeze(${JSON.stringify(nodes)});`,
    `export const INVITE_BASE = ${JSON.stringify(inviteBase)};`,
    'export const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;',
    `export const ROOM_SEAL_BOUNDS = ${JSON.stringify(sealBounds)};`,
    '',
  ].join('\n');
}
