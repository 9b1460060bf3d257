#!/usr/bin/env bash
# Builds levora and the metering benchmark and runs it (as root: the
# simulated device needs private mount and network namespaces). An argument
# gives the seconds to run (default 10).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target levora vexa_bench_metering
build/bench/vexa_bench_metering "$top/build/metering/levora" "$@"
