#!/usr/bin/env bash
# Fails when a C/C++ or JavaScript file is not in the project's one format
# (.clang-format, .prettierrc.json). With --fix, formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t cxx_files < <(find argon2/wasm common host node tests bench \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) | sort)

if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cxx_files[@]}"
  npx --no-install prettier --log-level warn --write .
  exit 0
fi

status=0
if ! clang-format --dry-run --Werror "${cxx_files[@]}" 2>/tmp/clang-format.$$; then
  echo "C/C++ files not in the project's format (fix with scripts/check-format.sh --fix):"
  grep -E '^[^ ].*: (error|warning):' /tmp/clang-format.$$ | cut -d: -f1 | sort -u | sed 's/^/  /'
  status=1
fi
rm -f /tmp/clang-format.$$
if ! npx --no-install prettier --log-level warn --check .; then
  echo "JavaScript files not in the project's format (fix with scripts/check-format.sh --fix)"
  status=1
fi
exit $status
