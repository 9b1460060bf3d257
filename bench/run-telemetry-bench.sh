#!/usr/bin/env bash
# Builds and runs the telemetry client benchmark in a network namespace of
# its own (fixed ports of the peers and the status server stay inside it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target vexa_bench_telemetry
unshare -n sh -c 'ip link set lo up && exec "$0"' build/bench/vexa_bench_telemetry
