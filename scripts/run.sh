#!/usr/bin/env bash
# Sets up and builds everything, starts the three local storage nodes and then
# the desktop program; closing the program stops the nodes again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec scripts/local-nodes.sh --then build/host/vondrel-hub
