#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, fuzz and run its demo.
set -euo pipefail
packages=(
  build-essential cmake pkg-config binutils python3 libpython3-dev
  libicu-dev libplist-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  openvpn openssl iproute2 procps util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
