#!/usr/bin/env bash
# Builds tarvos and the bridge benchmark and runs it (as root: the simulated
# device needs private mount and network namespaces). Arguments go to the
# benchmark: the number of requests (default 10000), --floor for the
# minimal responder in tarvos's place. VEXA_BUILD names the build directory
# (default build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${VEXA_BUILD:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j4 --target tarvos vexa_bench_bridge
"$build/bench/vexa_bench_bridge" "$build/bridge/tarvos" "$@"
