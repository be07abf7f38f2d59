#!/usr/bin/env bash
# Makes the Debian package of BUILD_DIR with cpack, unpacks it with dpkg -x
# into a temporary root (not installed), and uses it from there: its
# libraries and programs are stripped, its library exports only the public
# API, a C program builds and runs against it, and its Python package
# imports and finds the library beside it.
#   deb.sh SOURCE_DIR BUILD_DIR WORK_DIR [CPACK]
set -euo pipefail
source_dir=$1
build_dir=$2
work=$3
cpack=${4:-cpack}

rm -rf "$work"
mkdir -p "$work/root"
"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work" -maxdepth 1 -name 'kova_*.deb' -print -quit)
if [ -z "$deb" ]; then echo "cpack made no .deb" >&2; cat "$work/cpack.log"; exit 1; fi
if [ "$(dpkg-deb --field "$deb" Package)" != kova ]; then echo "$deb is not the kova package" >&2; exit 1; fi
dpkg -x "$deb" "$work/root"
usr="$work/root/usr"
if ! grep -q "Apache License" "$usr/share/doc/kova/copyright"; then
  echo "the package carries no licence in /usr/share/doc/kova/copyright" >&2; exit 1
fi

echo "== stripped"
for file in "$usr"/lib/libkova.so.*.*.* "$usr/bin/kova" "$usr/bin/kova-relay" "$usr/bin/kova-keyserver"; do
  case "$(file "$file")" in *"not stripped"*) echo "$file is not stripped" >&2; exit 1 ;; esac
done
"$source_dir/tests/capi/check_exports.sh" "$(ls "$usr"/lib/libkova.so.*.*.*)"

echo "== a C program against the unpacked package"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/consumer/c_main.c" -o "$work/c-consumer" \
  -I"$usr/include" -L"$usr/lib" -lkova -Wl,-rpath,"$usr/lib"
"$work/c-consumer"

echo "== its Python package"
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
env -u KOVA_LIBRARY PYTHONPATH="$usr/lib/python3/dist-packages" "$python" -c \
  'import kova; assert kova.version() == kova.__version__; print("kova", kova.version(), "from Python")'
