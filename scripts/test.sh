#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the tests: first the
# regular build (build/), then a build of the library, the servers and the CLI
# with clang's lock analysis (build-thread-safety/: -Wthread-safety as errors,
# no tests to run), then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then the tests that exercise
# threads (ctest label "concurrency": core with the cache map, the message
# client, the session layer, the Kit) under ThreadSanitizer (build-tsan/,
# which builds only those tests and the reference servers).
#   scripts/test.sh                  all four
#   scripts/test.sh --regular        the regular build only
#   scripts/test.sh --thread-safety  the lock analysis build only
#   scripts/test.sh --sanitize       the AddressSanitizer build only
#   scripts/test.sh --tsan           the ThreadSanitizer build only
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh"

case "${1:-}" in
  "") presets=(default thread-safety asan tsan) ;;
  --regular) presets=(default) ;;
  --thread-safety) presets=(thread-safety) ;;
  --sanitize) presets=(asan) ;;
  --tsan) presets=(tsan) ;;
  *) echo "usage: scripts/test.sh [--regular|--thread-safety|--sanitize|--tsan]" >&2; exit 2 ;;
esac

for preset in "${presets[@]}"; do
  echo "== ${preset} build =="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j 2
  # The lock analysis is the compiler's: its build passing is the check.
  if [ "$preset" != thread-safety ]; then
    ctest --preset "$preset" -j 2
  fi
done
