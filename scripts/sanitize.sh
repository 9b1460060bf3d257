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

# Only the telemetry client runs threads: build just its tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=thread >/dev/null
mapfile -t tsan_targets < <(ninja -C build-tsan -t targets all | grep -o '^telemetry_test_[a-z0-9_]*' | sort -u)
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L telemetry

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON >/dev/null
mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all | grep -o '^fuzz_[a-z0-9_]*' | sort -u)
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]}"
mapfile -t fuzzers < <(find build-fuzz -maxdepth 4 -type f -executable -name 'fuzz_*' | sort)
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  echo "fuzzing $name for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  # Seeds kept in the tree (<subsystem>/fuzz/corpus/<target>) start the run
  # from valid messages; new inputs go to the scratch corpus only.
  seeds=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" ${seeds:+"$seeds"} >"$corpus.log" 2>&1 || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzzed ${#fuzzers[@]} targets"
