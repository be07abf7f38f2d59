#!/usr/bin/env bash
# Runs docs/quickstart.md as a reader would, against an installed Kova: the
# blocks marked "<!-- run: NAME -->" are taken from the page as written.
# "servers" is started in the background, "cpp" is compiled with
# `pkg-config kova` and run, "cli" is run with bash; both must print the
# message. HOME is a fresh directory, so "~/kova-servers" is the test's own.
#   quickstart.sh DOC PREFIX WORK_DIR CXX_COMPILER [EXTRA_FLAGS]
set -euo pipefail
doc=$1
prefix=$(cd "$2" && pwd)
work=$3
cxx=$4
extra=${5:-}

# The fenced block that follows "<!-- run: NAME -->".
block() {
  awk -v name="$1" '
    $0 == "<!-- run: " name " -->" { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$doc"
}

rm -rf "$work"
mkdir -p "$work/home"
export HOME="$work/home"
export PATH="$prefix/bin:$PATH"
for name in servers cpp cli; do
  if [ -z "$(block "$name")" ]; then echo "no block '$name' in $doc" >&2; exit 1; fi
done

servers_pid=""
cleanup() {
  if [ -n "$servers_pid" ]; then
    kill -INT "$servers_pid" 2>/dev/null || true
    wait "$servers_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

bash -c "$(block servers)" > "$work/servers.log" 2>&1 &
servers_pid=$!
for _ in $(seq 1 300); do
  if grep -q "^Ready" "$work/servers.log"; then break; fi
  if ! kill -0 "$servers_pid" 2>/dev/null; then cat "$work/servers.log" >&2; exit 1; fi
  sleep 0.1
done
grep -q "^Ready" "$work/servers.log" || { echo "servers not ready" >&2; cat "$work/servers.log" >&2; exit 1; }

echo "== the C++ program of the quick start"
block cpp > "$work/quickstart.cpp"
pc_file=$(find "$prefix" -name kova.pc -print -quit)
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
libdir=$(pkg-config --variable=libdir kova)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Werror $extra "$work/quickstart.cpp" -o "$work/quickstart" \
  $(pkg-config --cflags kova) $(pkg-config --libs kova) -Wl,-rpath,"$libdir"
out=$("$work/quickstart" "$HOME/kova-servers/client.config" 2> "$work/cpp.err")
if [ "$out" != "Hello team" ]; then
  echo "the C++ quick start printed '$out'" >&2; cat "$work/cpp.err" >&2; exit 1
fi

echo "== the command-line quick start"
cd "$work"
out=$(bash -euo pipefail -c "$(block cli)" 2> "$work/cli.err")
if [ "$(printf '%s\n' "$out" | tail -n 1)" != "Hello team" ]; then
  echo "the command-line quick start printed '$out'" >&2; cat "$work/cli.err" >&2; exit 1
fi
echo "quick start: both parts printed the message"
