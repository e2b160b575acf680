#!/usr/bin/env bash
# Fuzzes the manifest decoder: configures build-fuzz with clang-16, AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the libFuzzer target and runs it for SECONDS
# (default 60) on a copy of the seed corpus. Exits non-zero when the fuzzer finds a
# crash; the input that caused it and the full log are left in build-fuzz/fuzz-run/.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVT_BUILD_FUZZ=ON -DVT_BUILD_TESTS=OFF -DVT_SANITIZE=ON >/dev/null
cmake --build build-fuzz --target fuzz_manifest_decode

run=build-fuzz/fuzz-run
rm -rf "$run"
mkdir -p "$run/corpus"
cp fuzz/corpus/* "$run/corpus/"
echo "fuzz: running fuzz_manifest_decode for ${seconds}s (log: $run/fuzz.log)"
status=0
./build-fuzz/fuzz/fuzz_manifest_decode -max_total_time="$seconds" -print_final_stats=1 \
  -dict=fuzz/manifest.dict -artifact_prefix="$run/" "$@" "$run/corpus" >"$run/fuzz.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$run/fuzz.log"
  echo "fuzz: FAILED (status $status); reproducer in $run/" >&2
  exit "$status"
fi
grep -E '^Done |^stat::' "$run/fuzz.log"
