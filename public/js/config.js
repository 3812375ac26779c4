// Deployment settings, filled in by the build.

export const NODES = Object.freeze(@VONDREL_NODES_JS@);

// Invite links point to the web app here.
export const INVITE_BASE = '@VONDREL_CHAT_HOST@';

export const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;

// When a room's head is sealed into pages (null: the client's own bounds,
// js/room-pages.js). Tests set small ones.
export const ROOM_SEAL_BOUNDS = null;
