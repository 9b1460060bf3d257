#!/usr/bin/env bash
# Runs the metering listener in the simulated device (private mount and
# network namespaces: the conmon server and domain-manager proxy at their
# default paths, a pty as "/dev/ttyS1", UDP 49494 its own) and prints,
# decoded, the level frames as the simulated levels move and a tunnel round
# trip. Everything it starts ends with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
echo "== levora (the program at $1) in the simulated device"
"$top/build/sim/levora_demo/levora_demo" "$program"
