#!/usr/bin/env bash
# Sets up and builds everything, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
