#!/usr/bin/env bash
# Cross-builds the whole tree and its tests for the devices' 32-bit ARM
# controller (Debian armhf), warnings as errors, and runs the tests under
# qemu-user. Tests labelled "native" need what user-mode emulation does not
# pass on to the host kernel (the ethtool ioctl, some multicast socket
# options) and are left to the native run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
build=build-armhf
toolchain="$top/cmake/armhf-toolchain.cmake"

bash scripts/install-deps-armhf.sh

# Debian ships GoogleTest as source only: build it once for armhf into the
# build directory and reuse it on later runs.
gtest_prefix="$top/$build/googletest-install"
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
  cmake --build "$build/googletest" -j"$jobs"
  cmake --install "$build/googletest" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$gtest_prefix" \
  -DVEXA_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 -LE native
