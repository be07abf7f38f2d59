#!/usr/bin/env bash
# Installs the Python package from python/ into a fresh virtual environment
# (with the system's site packages, for Debian's pytest) the way a user
# would, offline, and runs its tests against the build tree's libkova.so and
# kova command.
#   run.sh SOURCE_DIR WORK_DIR LIBKOVA_SO KOVA_CLI [PYTEST_ARGS...]
set -euo pipefail
source_dir=$1
work=$2
export KOVA_LIBRARY=$3
export KOVA_CLI=$4
shift 4

# Debian's interpreter, where pytest and venv come from its packages; the
# first python3 on PATH may be another build.
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi

rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
# --no-index: the install must need nothing from the network.
"$work/venv/bin/python" -m pip install --quiet --no-index "$source_dir/python" \
  > "$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 1; }
cd "$source_dir/tests/python"
set +e
"$work/venv/bin/python" -m pytest -p no:cacheprovider -q "$@"
status=$?
set -e
# 5: no test was collected, which must not pass for success.
if [ "$status" -eq 5 ]; then echo "pytest collected no tests" >&2; exit 1; fi
exit "$status"
