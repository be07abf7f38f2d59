#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs `kova demo`, the
# whole system end to end (message service, key server, two users; Alice
# encrypts, Bob fetches the key from her and decrypts, a replay is refused,
# a rekey gives a new key ID). Exits with the demo's status.
set -euo pipefail
cd "$(dirname "$0")/.."
"scripts/install-deps.sh"
cmake --preset default
cmake --build --preset default -j 2 --target kova-cli kova_example
exec ./build/tools/kova demo
