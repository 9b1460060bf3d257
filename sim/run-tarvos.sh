#!/usr/bin/env bash
# Runs the serial bridge in the simulated device (private mount and network
# namespaces: the conmon server, the domain-manager proxy and the local
# device's ARCP service at their default paths, a pty as "/dev/ttyS1") and
# prints, decoded, what the main processor asks on the line and what the
# bridge answers: the device's name, its addresses and channels, a
# subscription reaching the local device, a metering frame, and the bridge
# registering again with a conmon server started in place of one that died,
# with metering frames as before. Everything it
# starts ends with it. VEXA_BUILD names the build directory that holds the
# demo (default build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
echo "== tarvos (the program at $1) in the simulated device"
"$build/sim/tarvos_demo/tarvos_demo" "$program"
