// Deployment settings, filled in by the build.

export const NODES = Object.freeze(@VONDREL_NODES_JS@);

// Invite links point to the web app here.
export const INVITE_BASE = '@VONDREL_CHAT_HOST@';

export const INACTIVITY_LIMIT_MS = 30 * 60 * 1000;
