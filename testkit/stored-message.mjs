// A message as a room record stores it, for tests that write records to the
// nodes themselves: sent by `handle` at `id` (milliseconds since the epoch,
// also its timestamp), with a fresh nonce, no reactions and a signature the
// client shows but does not check.

import { randomUUID } from 'node:crypto';

export function storedMessage(text, handle, id = Date.now()) {
  return {
    id,
    nonce: randomUUID(),
    handle,
    text,
    timestamp: new Date(id).toISOString(),
    reactions: {},
    signature: '00',
  };
}
