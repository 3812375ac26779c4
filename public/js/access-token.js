// The access token as the user enters it (token card or start link) and
// what each node is sent. The entered text holds one token per node slot,
// joined by '~'; each names its slot (vt2.ACCOUNT.EXPIRY.SLOT.SIGNATURE),
// and node k of the settings (counted from 0) serves slot k + 1. Each node
// is sent only its own token, so a node never holds one another node takes.
// A token of the earlier form (one token for every node) is sent as it is
// to every node.

export const SLOT_TOKEN_SEPARATOR = '~';
const SLOT_TOKEN_TAG = 'vt2';

// The slot a slot token names, or null when `token` is none.
function slotOf(token) {
  const fields = token.split('.');
  if (fields.length !== 5 || fields[0] !== SLOT_TOKEN_TAG || !/^\d{1,2}$/.test(fields[3]))
    return null;
  return Number(fields[3]);
}

// The token node `k` is sent, or null when the entered text holds none for
// its slot (nothing is sent to that node then).
export function tokenForNode(entered, k) {
  if (!entered) return null;
  const tokens = entered.split(SLOT_TOKEN_SEPARATOR);
  if (!tokens.some((token) => slotOf(token) !== null)) return entered;
  return tokens.find((token) => slotOf(token) === k + 1) ?? null;
}
