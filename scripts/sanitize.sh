#!/usr/bin/env bash
# Runs the tests again under the sanitizers, then every fuzz target briefly.
#   ASan + UBSan: the whole suite but the slow cases (ctest -LE slow).
#   TSan: the threaded telemetry code, slow cases left out as well.
#   libFuzzer (clang): every fuzz_* target for FUZZ_SECONDS (default 20),
#   side by side on the available cores.
# Every build treats warnings as errors, as the plain build does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

bash scripts/install-deps.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_WERROR=ON -DVEXA_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 -LE slow

# Only the telemetry client runs threads: build just its tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXA_WERROR=ON -DVEXA_SANITIZE=thread >/dev/null
mapfile -t tsan_targets < <(ninja -C build-tsan -t targets all | grep -o '^telemetry_test_[a-z0-9_]*' | sort -u)
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L telemetry -LE slow

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON -DVEXA_FUZZ=ON >/dev/null
mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all | grep -o '^fuzz_[a-z0-9_]*' | sort -u)
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]}"
mapfile -t fuzzers < <(find build-fuzz -maxdepth 4 -type f -executable -name 'fuzz_*' | sort)

# One fuzz target for fuzz_seconds. Seeds kept in the tree
# (<subsystem>/fuzz/corpus/<target>, any subsystem) start the run from valid
# inputs; new inputs go to a scratch corpus only. On a failure the end of the
# target's log is shown and the status is non-zero.
fuzz_one() {
  local f=$1
  local name corpus seeds status=0
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=$(find . -path './build*' -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  if [ -z "$seeds" ]; then
    echo "$name: no seed inputs under <subsystem>/fuzz/corpus/$name" >&2
    status=1
  elif ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "$seeds" >"$corpus.log" 2>&1; then
    { echo "$name failed:"; tail -50 "$corpus.log"; } >&2
    status=1
  else
    echo "fuzzed $name for ${fuzz_seconds}s"
  fi
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}
export -f fuzz_one
export fuzz_seconds

# xargs answers non-zero when any target failed.
printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
echo "fuzzed ${#fuzzers[@]} targets"
