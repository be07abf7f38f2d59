#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh             the regular build (build/)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh"

preset="default"
if [ "${1:-}" = "--sanitize" ]; then preset="asan"; fi

cmake --preset "$preset"
cmake --build --preset "$preset" -j 2
ctest --preset "$preset" -j 2
