#!/usr/bin/env bash
# Runs every fuzz target listed by the fuzz build for SECONDS seconds each.
#   fuzz/run.sh <build dir> <seconds>
# New inputs go to <build dir>/fuzz/work/<name> (the committed seeds are only read), crash
# inputs to <build dir>/fuzz/artifacts/<name>-*.  Exits nonzero when any target found a
# crash, a leak, a time-out or undefined behaviour.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-300}
list="$build/fuzz/fuzz-targets.txt"
[ -s "$list" ] || { echo "no fuzz targets listed in $list" >&2; exit 1; }
# Crash reports name source lines when the symbolizer is found.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && ! command -v llvm-symbolizer >/dev/null; then
  for s in /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-14; do
    [ -x "$s" ] && export ASAN_SYMBOLIZER_PATH="$s" && break
  done
fi
failed=()
summary=()
logs="$build/fuzz/logs"
mkdir -p "$logs"
while read -r name exe corpus; do
  [ -n "$name" ] || continue
  work="$build/fuzz/work/$name"
  artifacts="$build/fuzz/artifacts"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz $name for ${seconds}s"
  result=ok
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$artifacts/$name-" "$work" "$corpus" </dev/null 2>&1 |
       tee "$logs/$name.log"; then
    failed+=("$name")
    result=FINDING
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$name.log" | tail -n 1)
  summary+=("$(printf '%-18s %12s %9s  %s' "$name" "${runs:-?}" "${rate:-?}" "$result")")
done <"$list"
echo "== fuzz summary (${seconds}s each; logs in $logs)"
printf '%-18s %12s %9s  %s\n' target executions exec/s result
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs in $build/fuzz/artifacts)" >&2
  exit 1
fi
echo "fuzz: no findings"
