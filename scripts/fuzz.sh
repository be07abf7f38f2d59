#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan, UBSan, build-fuzz/)
# and runs each for SECONDS (default 60), one after the other.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its checked-in seeds (fuzz/corpus/<target>, read
# only) and keeps what it finds in build-fuzz/fuzz-corpus/<target>; a crash,
# leak or time-out leaves its input in build-fuzz/fuzz-artifacts/<target>/ and
# makes the script fail. Add such an input to fuzz/corpus/<target>/ once the
# fault is fixed, so the test command's corpus pass keeps it fixed.
# Needs clang with libFuzzer (Debian: clang, libclang-rt-dev); the test
# command does not.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "scripts/fuzz.sh needs clang++ with libFuzzer (apt-get install clang libclang-rt-dev)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

summary=()
failed=0
for target in "${targets[@]}"; do
  binary="build-fuzz/fuzz/kova_fuzz_${target}"
  work="build-fuzz/fuzz-corpus/${target}"
  artifacts="build-fuzz/fuzz-artifacts/${target}/"
  log="build-fuzz/fuzz-logs/${target}.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "== ${target}: ${seconds} s"
  status=0
  # -timeout: one input taking this long is a finding (a hang); -rss_limit_mb
  # bounds memory per process.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "fuzz/corpus/${target}" >"$log" 2>&1 || status=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | awk '{print $2}' || true)
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | awk '{print $2}' || true)
  if [ "$status" -ne 0 ]; then
    failed=1
    summary+=("${target}: FAILED (exit ${status}); see ${log} and ${artifacts}")
    tail -n 40 "$log"
  else
    summary+=("${target}: ok, ${execs:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}")
  fi
done

echo "== summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
