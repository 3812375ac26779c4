#!/usr/bin/env bash
# Runs the three storage nodes of the default profile on this machine, as the
# deployment settings name them (loopback origins only), with their data under
# the user's data folder. The token issuer's key pair is made there once (on
# this machine, which is the operator's here); the current user's tokens are
# printed. Nodes already answering on their port are left as
# they are. Stays in the foreground until interrupted, then stops the nodes it
# started.
#
#   scripts/local-nodes.sh            # after scripts/setup.sh has built everything
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=/dev/null
. build/deployment.env
NODE=build/node/vondrel-node
DATA="${XDG_DATA_HOME:-$HOME/.local/share}/$VONDREL_APP_ID/nodes"
mkdir -p "$DATA"
chmod 700 "$DATA"
SIGNING_KEY="$DATA/issuer.key"
TOKEN_KEY="$DATA/issuer.pub"
[ -f "$SIGNING_KEY" ] || "$NODE" signing-key create "$SIGNING_KEY" "$TOKEN_KEY" 2>/dev/null

started=()
stop_nodes() { ((${#started[@]})) && kill "${started[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_nodes EXIT
trap 'exit 130' INT TERM

k=0
for origin in $VONDREL_NODE_ORIGINS; do
  k=$((k + 1))
  case "$origin" in
    http://127.0.0.1:*|http://localhost:*) ;;
    *) echo "node $k is $origin, not on this machine: not started here"; continue ;;
  esac
  port="${origin##*:}"
  if curl -fsS -m 2 "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then
    echo "node $k already answers on port $port"
    continue
  fi
  args=(serve --listen "127.0.0.1:$port" --data "$DATA/node$k" --token-key "$TOKEN_KEY" --slot "$k"
        --allow-origin "$VONDREL_ASSET_ORIGIN" --allow-origin "$VONDREL_CHAT_HOST")
  # The chat host serves the interface as a web app at /app.
  [ "$origin" = "$VONDREL_CHAT_HOST" ] && args+=(--serve-app build/www)
  "$NODE" "${args[@]}" >"$DATA/node$k.log" 2>&1 &
  started+=($!)
  for _ in $(seq 50); do
    curl -fsS -m 1 "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "node $k listening on 127.0.0.1:$port (log: $DATA/node$k.log)"
done

TOKEN=$("$NODE" token issue --signing-key "$SIGNING_KEY" --slots "$k" --account "${USER:-local}" --days 30)
echo
echo "Access token (paste it into the window):"
echo "  $TOKEN"
echo "Web app: $VONDREL_CHAT_HOST/app/#token=$TOKEN"
echo

if [ "${1:-}" = "--then" ]; then
  shift
  "$@"
else
  echo "Press Ctrl-C to stop the nodes."
  wait
fi
