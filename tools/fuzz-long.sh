#!/usr/bin/env bash
# Long fuzzing: every libFuzzer target (or the ones named) for FUZZ_RUNS
# executions each (default 10 million), one after the other. The corpus of
# each target is kept in .fuzz/corpus/<target> (ignored by git) and grows
# from run to run; the checked-in seeds in fuzz/corpus/ are read too.
# Crashes land in .fuzz/artifacts/, full logs in .fuzz/logs/. Ends with one
# line per target: executions, speed, coverage, corpus size, findings.
# Exit status non-zero when any target found something.
#
#   tools/fuzz-long.sh                       # all targets, 10M executions each
#   FUZZ_RUNS=200000000 tools/fuzz-long.sh preamble request_framing
#   FUZZ_SECONDS=3600 tools/fuzz-long.sh quic_server   # a time limit instead
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

runs="${FUZZ_RUNS:-10000000}"
seconds="${FUZZ_SECONDS:-0}"
jobs="${JOBS:-$(nproc)}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target fuzz_all

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("build-fuzz/bin/fuzz_${name#fuzz_}"); done
else
  shopt -s nullglob
  targets=(build-fuzz/bin/fuzz_*)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built" >&2; exit 1; }

mkdir -p .fuzz/artifacts .fuzz/logs
summary=()
failed=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || { echo "no such target: $t" >&2; exit 2; }
  name="$(basename "$t")"
  short="${name#fuzz_}"
  work=".fuzz/corpus/$short"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$short" ] && seeds=("fuzz/corpus/$short")
  log=".fuzz/logs/$short-$(date -u +%Y%m%dT%H%M%SZ).log"
  limit=(-runs="$runs")
  [ "$seconds" != 0 ] && limit=(-max_total_time="$seconds")
  echo "== $name: ${limit[*]}, corpus $work ($(ls "$work" | wc -l) inputs before)"
  start=$(date +%s)
  rc=0
  "$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix=".fuzz/artifacts/$short-" "$work" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  found="none"
  if [ "$rc" != 0 ]; then
    found="EXIT $rc: $(grep -m1 -E 'ERROR:|==[0-9]+==|deadly signal|Test unit written' "$log" || echo see log)"
    failed=1
  fi
  line="$short: ${execs:-?} executions in ${took}s (~$(( ${execs:-0} / (took > 0 ? took : 1) ))/s), ${cov:-cov ?}, corpus $(ls "$work" | wc -l), findings: $found"
  echo "$line"
  summary+=("$line")
done
echo
echo "== summary (logs in .fuzz/logs, crashes in .fuzz/artifacts)"
printf '%s\n' "${summary[@]}"
exit $failed
