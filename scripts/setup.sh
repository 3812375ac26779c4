#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, then
# configures and builds. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libpcre2-dev
  libcurl4-openssl-dev ca-certificates   # the HTTP bridge and its built-in roots
  libsecret-1-dev            # the remembered access token, in the desktop's Secret Service
  clang-14 lld-14            # libargon2 to WebAssembly
  libclang-rt-14-dev         # libFuzzer and the sanitizers (node/fuzz)
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libssl-dev   # the storage node
  libpq-dev                  # the storage node's PostgreSQL store
  curl                       # scripts/local-nodes.sh
  dpkg-dev                   # the Debian packages' library dependencies (dpkg-shlibdeps)
  fonts-noto-color-emoji     # the reaction emoji of the chat page
  # tests
  libgtest-dev webkit2gtk-driver chromium
  clang-format               # scripts/check-format.sh keeps one format
  argon2 libargon2-dev       # native reference for the Argon2 known answers
  openssl                    # test certificates for the node's HTTPS
  desktop-file-utils appstream systemd   # the packages' desktop entry, metadata, system user
  postgresql                 # the node tests' PostgreSQL server (initdb, postgres)
  xvfb xauth openbox xcompmgr x11-utils xdotool imagemagick
  dbus-daemon dbus-bin gnome-keyring   # a private session bus with a Secret Service (tests/desktop/token_memory)
  fonts-dejavu-core
  # benchmarks (bench/): load generator and the reference servers
  wrk nginx libnginx-mod-nchan haproxy
)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  # The tests and benchmarks start their own nginx, haproxy and PostgreSQL;
  # installing the packages must not start system-wide ones.
  guard=/usr/sbin/policy-rc.d
  placed_guard=
  if [ ! -e "$guard" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod +x "$guard"
    placed_guard=1
    trap '$SUDO rm -f "$guard"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [ -n "$placed_guard" ]; then
    $SUDO rm -f "$guard"
    trap - EXIT
  fi
fi

# Test-only npm packages (never part of the program).
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
cmake --build build -j"$(nproc)"
