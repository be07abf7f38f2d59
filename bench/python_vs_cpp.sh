#!/usr/bin/env bash
# Python against C++ for the same Kit calls: starts `kova serve` of BUILD_DIR
# on ephemeral ports, runs the C++ side (kova_binding_cpp, Google
# Benchmark) and the Python side (binding_bench.py, with the package of
# python/ and BUILD_DIR's libkova.so) on those servers, and prints the
# ratios (target: Python at most 1.15 x C++). Results as JSON in OUT_DIR.
#   python_vs_cpp.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
data=$(mktemp -d)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT

"$build/tools/kova" serve --data "$data/servers" --relay-port 0 --keyserver-port 0 \
  > "$data/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 1200); do
  grep -q "Ready" "$data/serve.log" && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$data/serve.log"; exit 1; }
  sleep 0.1
done
grep -q "Ready" "$data/serve.log" || { echo "kova serve did not get ready" >&2; exit 1; }
config="$data/servers/client.config"

KOVA_BENCH_CONFIG="$config" "$build/bench/kova_binding_cpp" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_out="$out/kova_binding_cpp.json" --benchmark_out_format=json

python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
KOVA_LIBRARY="$build/src/libkova.so" PYTHONPATH="$here/../python" \
  "$python" "$here/binding_bench.py" "$config" "$out/kova_binding_cpp.json"
