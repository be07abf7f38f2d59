#!/usr/bin/env bash
# Lists the dynamic symbols libkova.so defines and fails on any outside the
# public surface: the C functions kova_* and the orvex namespaces (with their
# typeinfo, vtables, thunks and guard variables).
#   check_exports.sh LIBKOVA_SO
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{ print $3 }')
count=$(printf '%s\n' "$symbols" | grep -c .)
strays=$(printf '%s\n' "$symbols" | c++filt |
  grep -Ev '^kova_[a-z_]+$' |
  grep -Ev '^((typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for|non-virtual thunk to|virtual thunk to) )?orvex::' ||
  true)
if [ -n "$strays" ]; then
  echo "libkova.so exports $(printf '%s\n' "$strays" | grep -c .) symbols outside the public API:"
  printf '%s\n' "$strays" | head -50
  exit 1
fi
c_count=$(printf '%s\n' "$symbols" | grep -c '^kova_')
if [ "$c_count" -eq 0 ]; then echo "no kova_* function is exported" >&2; exit 1; fi
echo "libkova.so exports $count symbols ($c_count C functions), all in the public API"
