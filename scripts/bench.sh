#!/usr/bin/env bash
# Builds the benchmarks in Release (build-release/) and runs the suite. Each
# benchmark also writes its figures as JSON to build-release/bench-results/.
# Targets are ratios against floors measured in the same run; see
# docs/performance.md.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh FILTER          only benchmarks matching FILTER (a regex);
#                                    "binding": only Python against C++
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh"

filter="${1:-.}"
cmake --preset release
cmake --build --preset release -j 2
mkdir -p build-release/bench-results
status=0
for bench in build-release/bench/kova_*_bench; do
  name="$(basename "$bench")"
  echo "== ${name} =="
  "$bench" --benchmark_filter="$filter" \
    --benchmark_out="build-release/bench-results/${name}.json" --benchmark_out_format=json ||
    status=1
done
# Python against C++ for the same Kit calls (needs servers, which it starts).
if [[ "binding" =~ $filter || "$filter" == "." ]]; then
  echo "== Python against C++ =="
  bench/python_vs_cpp.sh build-release build-release/bench-results || status=1
fi
exit "$status"
