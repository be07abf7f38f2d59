#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test: first the
# regular build (build/), then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/).
#   scripts/test.sh              both builds
#   scripts/test.sh --regular    the regular build only
#   scripts/test.sh --sanitize   the sanitizer build only
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh"

case "${1:-}" in
  "") presets=(default asan) ;;
  --regular) presets=(default) ;;
  --sanitize) presets=(asan) ;;
  *) echo "usage: scripts/test.sh [--regular|--sanitize]" >&2; exit 2 ;;
esac

for preset in "${presets[@]}"; do
  echo "== ${preset} build =="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j 2
  ctest --preset "$preset" -j 2
done
