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

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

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
