#!/usr/bin/env bash
# Runs the tests again under the sanitizers, then every fuzz target briefly.
#   ASan + UBSan: the whole suite.  TSan: the threaded telemetry code.
#   libFuzzer (clang): each fuzz_* target for FUZZ_SECONDS (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

bash scripts/install-deps.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L telemetry

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
mapfile -t fuzzers < <(find build-fuzz -maxdepth 4 -type f -executable -name 'fuzz_*' | sort)
for f in "${fuzzers[@]}"; do
  echo "fuzzing $(basename "$f") for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1 || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzzed ${#fuzzers[@]} targets"
