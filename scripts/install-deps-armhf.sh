#!/usr/bin/env bash
# Installs what the 32-bit ARM (armhf) build needs, when missing: Debian's
# cross compiler, qemu-user to run the tests, and the armhf builds of the
# libraries the programs link (multiarch). The header-only libraries
# (nlohmann-json, easylogging++) and GoogleTest's source are shared with the
# native install.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

bash "$top/scripts/install-deps.sh"

packages=(
  crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libavahi-compat-libdnssd-dev:armhf libcurl4-openssl-dev:armhf
  libmbedtls-dev:armhf libpugixml-dev:armhf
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
# Other apt runs on the machine (the native install, unattended upgrades)
# hold the dpkg lock for a while: wait for it rather than fail.
apt_opts=(-o DPkg::Lock::Timeout=600)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get "${apt_opts[@]}" update -qq
DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
