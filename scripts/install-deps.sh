#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named
# as arguments, when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libavahi-compat-libdnssd-dev avahi-daemon dbus
  libcurl4-openssl-dev libmbedtls-dev libpugixml-dev libeasyloggingpp-dev nlohmann-json3-dev
  libcpp-httplib-dev libssl-dev
  iproute2 util-linux openssl
)
# Further packages, named by the caller (the armhf build adds its own).
packages+=("$@")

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
# manager's locks: wait for them up to ten minutes instead of failing at once.
lock_wait_seconds=600
# DPkg::Lock::Timeout covers the install; the package lists' lock that
# "update" takes is not covered, so update is tried again while another
# apt-get holds that lock.
update_deadline=$((SECONDS + lock_wait_seconds))
until update_output=$(LC_ALL=C apt-get update -qq 2>&1); do
  if ! grep -q 'Could not get lock' <<<"$update_output" || [ "$SECONDS" -ge "$update_deadline" ]; then
    echo "$update_output" >&2
    exit 1
  fi
  sleep 5
done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" \
  install -y -qq --no-install-recommends "${missing[@]}"
