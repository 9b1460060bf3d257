#!/usr/bin/env bash
# Runs the switchless serial bridge briefly in the simulated device and
# prints, decoded, a few requests and their replies, among them the VLAN
# setup it does not support. Everything it starts ends with it. VEXA_BUILD
# names the build directory that holds the demo (default build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
echo "== tarvos-lite (the program at $1) in the simulated device"
"$build/sim/tarvos_demo/tarvos_demo" --lite "$program"
