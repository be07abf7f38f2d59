#!/usr/bin/env bash
# Installs every Debian package the project needs that is not there yet.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail

PACKAGES=(
  g++ clang cmake ninja-build pkg-config git file dpkg-dev
  libcrypto++-dev libssl-dev openssl
  libboost-dev libboost-system-dev
  libjsoncpp-dev libsqlite3-dev sqlite3 libhiredis-dev redis-server
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-venv python3-pytest
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
