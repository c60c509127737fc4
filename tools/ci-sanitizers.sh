#!/usr/bin/env bash
# Sanitizer and fuzzing stages of CI (after the normal test run):
#  1. every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#  2. the tunnel/engine and service-control tests (label "tsan") under ThreadSanitizer,
#  3. each libFuzzer target for a bounded time over its seed corpus.
# Any sanitizer report or fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

# The asan and tsan test presets set ASAN_OPTIONS/UBSAN_OPTIONS/TSAN_OPTIONS
# (halt on the first report; tools/tsan.supp for the one third-party cause).

echo "== ASan+UBSan: whole suite"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

echo "== TSan: tunnel engine and service control"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs"

echo "== libFuzzer: ${FUZZ_SECONDS}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target fuzz_all
shopt -s nullglob
targets=(build-fuzz/bin/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  seeds="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/${name}"
  mkdir -p "$work" "build-fuzz/artifacts"
  echo "-- $name"
  "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/${name}-" "$work" "$seeds" 2>&1 | tail -n 12
  # libFuzzer exits non-zero on a crash; pipefail carries it.
done
echo "sanitizers and fuzzing: all passed"
