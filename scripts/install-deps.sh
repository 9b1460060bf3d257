#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libavahi-compat-libdnssd-dev avahi-daemon dbus
  libcurl4-openssl-dev libmbedtls-dev libpugixml-dev libeasyloggingpp-dev nlohmann-json3-dev
  iproute2 util-linux openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "need root to install packages" >&2
  exit 1
fi
# Another install (unattended upgrades, a second build) may hold the package
# manager's lock: wait for it up to ten minutes instead of failing at once.
apt_get=(apt-get -o DPkg::Lock::Timeout=600)
"${apt_get[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
