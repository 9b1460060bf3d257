#!/usr/bin/env bash
# Builds the programs and runs each one against the simulated
# device (the stand-ins of the platform services under sim/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/build.sh

ran=0
for program in tarvos tarvos-lite levora nimbra; do
  path=$(find build -maxdepth 3 -type f -executable -name "$program" | head -n 1)
  if [ -z "$path" ]; then
    echo "$program: not built yet"
    continue
  fi
  if [ -x "sim/run-$program.sh" ]; then
    "sim/run-$program.sh" "$path"
    ran=$((ran + 1))
  fi
done
echo "ran $ran program(s) against the simulated device"
