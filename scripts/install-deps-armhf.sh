#!/usr/bin/env bash
# Installs what the 32-bit ARM (armhf) build needs, when missing, together
# with the native build's packages: Debian's cross compiler, qemu-user to run
# the tests, the armhf C and C++ runtime the tests run against, and the armhf
# builds of the libraries the programs link (multiarch). The header-only
# libraries (nlohmann-json, easylogging++) and GoogleTest's source are shared
# with the native build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

armhf_packages=(
  crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libavahi-compat-libdnssd-dev:armhf libcurl4-openssl-dev:armhf
  libmbedtls-dev:armhf libpugixml-dev:armhf libcpp-httplib-dev:armhf libssl-dev:armhf
)

# The :armhf packages are only known once the architecture is added; the
# install step's own update then reads armhf's package lists too.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "need root to add the armhf architecture" >&2
    exit 1
  fi
  dpkg --add-architecture armhf
fi
bash "$top/scripts/install-deps.sh" "${armhf_packages[@]}"
