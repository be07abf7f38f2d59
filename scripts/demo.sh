#!/usr/bin/env bash
# Builds the library and runs the example program linked against libkova.so.
set -euo pipefail
cd "$(dirname "$0")/.."
"scripts/install-deps.sh"
cmake --preset default
cmake --build --preset default -j 2 --target kova_example
./build/examples/kova_example
