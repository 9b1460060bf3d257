#!/usr/bin/env bash
# Runs the telemetry client against simulated peers and the stand-in cloud in
# a network namespace of its own (the status server's port is fixed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/build/sim/nimbra_demo/nimbra_demo"
echo "== nimbra (the program at $1) against simulated peers and the stand-in cloud"
unshare -n sh -c 'ip link set lo up && exec "$0"' "$demo"
