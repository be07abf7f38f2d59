#!/usr/bin/env bash
# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then
# builds and runs the consumer against that prefix twice: through CMake's
# find_package(kova) and through `pkg-config kova`. Also runs the installed
# kova command, which must find libkova.so in its prefix; builds a C program
# and imports the Python package against the prefix; builds examples/
# on their own against the prefix and runs docs/quickstart.md as written.
#   run.sh BUILD_DIR WORK_DIR CXX_COMPILER [EXTRA_FLAGS]
# EXTRA_FLAGS (e.g. sanitizer flags) go to compiling and linking the consumer.
set -euo pipefail
build_dir=$1
work=$2
cxx=$3
extra=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"

echo "== find_package(kova)"
cmake -S "$here" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
  > "$work/configure.log"
cmake --build "$work/cmake-build"
"$work/cmake-build/kova_consumer"
"$work/cmake-build/kova_c_consumer"

echo "== pkg-config kova"
pc_file=$(find "$prefix" -name kova.pc -print -quit)
if [ -z "$pc_file" ]; then echo "kova.pc was not installed" >&2; exit 1; fi
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
libdir=$(pkg-config --variable=libdir kova)
case "$(cd "$libdir" && pwd)" in
  "$(cd "$prefix" && pwd)"/*) ;;
  *) echo "kova.pc points outside the prefix: libdir=$libdir" >&2; exit 1 ;;
esac
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Werror $extra "$here/main.cpp" -o "$work/pkg-config-consumer" \
  $(pkg-config --cflags kova) $(pkg-config --libs kova) -Wl,-rpath,"$libdir"
"$work/pkg-config-consumer"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$here/c_main.c" -o "$work/pkg-config-c-consumer" \
  $(pkg-config --cflags kova) $(pkg-config --libs kova) -Wl,-rpath,"$libdir"
"$work/pkg-config-c-consumer"

echo "== the Python package, installed beside the library"
if [ -n "$extra" ]; then
  # A sanitizer build's library cannot be loaded into an uninstrumented
  # interpreter.
  echo "skipped: the library is built with $extra"
else
  python=python3
  if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
  site=$(find "$prefix" -type d -path '*/python3/dist-packages' -print -quit)
  if [ -z "$site" ]; then echo "the Python package was not installed" >&2; exit 1; fi
  # No KOVA_LIBRARY: the package must find libkova.so in its own prefix.
  env -u KOVA_LIBRARY PYTHONPATH="$site" "$python" -c \
    'import kova; assert kova.version() == kova.__version__, kova.version(); print("kova", kova.version(), "from Python")'
fi

echo "== examples/ on their own"
cmake -S "$here/../../examples" -B "$work/examples-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" > "$work/examples-configure.log"
cmake --build "$work/examples-build"

echo "== installed kova command"
"$prefix/bin/kova" --version
for tool in kova-relay kova-keyserver; do
  if [ ! -x "$prefix/bin/$tool" ]; then echo "$tool was not installed beside kova" >&2; exit 1; fi
done

echo "== docs/quickstart.md as written"
"$here/quickstart.sh" "$here/../../docs/quickstart.md" "$prefix" "$work/quickstart" "$cxx" "$extra"
