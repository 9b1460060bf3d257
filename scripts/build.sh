#!/usr/bin/env bash
# Installs what is missing and builds everything in build/, warnings as
# errors (as CI builds).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
