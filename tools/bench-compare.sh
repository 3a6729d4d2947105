#!/usr/bin/env bash
# The `make bench` table of a base commit beside the current tree's, from one run.
#
#   bench-compare.sh BASE [ROUNDS]
#
# Builds the Release benchmarks of BASE in a scratch worktree ($BUILD/bench-compare/base-src,
# `git worktree add --detach`, removed at the end; its build in $BUILD/bench-compare/base is
# kept and reused while BASE stays the same commit) and of the working tree in $BUILD/bench
# (the build of `make bench`).  Then ROUNDS times (3 unless given) it runs every ztk_bench_*
# program of both builds, the programs in an order shuffled anew each round and the two
# builds of each program one right after the other, in a random order, so that both meet
# the same moment of a shared machine.  Each run writes its JSON under
# $BUILD/bench-compare/results/{before,after}/round-N/ (its output beside it, .log).
# bench/table.py --compare prints the one table: each row's median over the rounds before
# and after, the change, the spread of the rounds and WORSE where a row got worse by more
# than 10%.  Each build's rows come from its own bench/ratios.txt.
#
# Environment: BUILD (build), JOBS (nproc), WERROR (OFF), BENCH_ARGS (the options of
# `make bench`, given to every program), PROGRAMS (a comma list of programs to run, named
# without "ztk_bench_", e.g. PROGRAMS=conv,driver; all unless given: bench/web's wrk runs
# take the longest).
set -euo pipefail

usage() {
  echo "usage: bench-compare.sh BASE [ROUNDS]   (BASE: a commit, tag or branch; ROUNDS: 3)" >&2
  exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
base=$1
rounds=${2:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || usage

root=$(git rev-parse --show-toplevel)
cd "$root"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
werror=${WERROR:-OFF}
read -ra bench_args <<<"${BENCH_ARGS---benchmark_enable_random_interleaving=true}"
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
work=$build/bench-compare
src=$work/base-src
results=$work/results

sha=$(git rev-parse --verify --quiet "$base^{commit}") || {
  echo "bench-compare: '$base' is no commit of this repository; give a commit, tag or branch" >&2
  exit 2
}

mkdir -p "$work"
# One comparison at a time in a build folder: they share the scratch worktree.
exec 9>"$work/lock"
flock -n 9 || {
  echo "bench-compare: another comparison is running in $work; wait for it to end" >&2
  exit 2
}

cleanup() {
  if [ -d "$src" ]; then
    git worktree remove --force "$src" || echo "bench-compare: remove $src by hand" >&2
  fi
  git worktree prune
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Both builds as `make bench` configures its own.
build_bench() { # SOURCE BUILD_DIR
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DZTK_WERROR="$werror" \
    -DZTK_BUILD_BENCH=ON -DZTK_BUILD_TESTS=OFF >"$2.configure.log" 2>&1 || {
    cat "$2.configure.log" >&2
    return 1
  }
  cmake --build "$2" -j "$jobs"
}

started=$(date +%s)
cleanup
git worktree add --detach --quiet "$src" "$sha"
echo "== before: $(git log -1 --format='%h %s' "$sha")"
if [ "$(cat "$work/base/built-commit" 2>/dev/null)" = "$sha" ]; then
  echo "   (its build of an earlier run is kept: $work/base)"
else
  rm -f "$work/base/built-commit"
  mkdir -p "$work/base"
  build_bench "$src" "$work/base"
  echo "$sha" >"$work/base/built-commit"
fi
echo "== after: the working tree ($(git log -1 --format='%h %s'))"
mkdir -p "$build/bench"
build_bench "$root" "$build/bench"

rm -rf "$results"
mkdir -p "$results/before" "$results/after"
if [ -f "$src/bench/ratios.txt" ]; then
  cp "$src/bench/ratios.txt" "$results/before/ratios.txt"
else
  : >"$results/before/ratios.txt" # a base without benchmark rows: every row is new
fi
cp bench/ratios.txt "$results/after/ratios.txt"

programs_of() { # BUILD_DIR: the names of its benchmark programs
  [ -d "$1/bench" ] || return 0
  find "$1/bench" -type f -name 'ztk_bench_*' -perm -u+x -printf '%f\n' | sed 's/^ztk_bench_//'
}
program_path() { # BUILD_DIR NAME
  find "$1/bench" -type f -name "ztk_bench_$2" -perm -u+x | head -n 1
}
mapfile -t names < <({ programs_of "$work/base"; programs_of "$build/bench"; } | sort -u)
if [ -n "${PROGRAMS:-}" ]; then
  IFS=, read -ra wanted <<<"$PROGRAMS"
  for w in "${wanted[@]}"; do
    printf '%s\n' "${names[@]}" | grep -qx -- "$w" || {
      echo "bench-compare: no program '$w' in either build; there are: ${names[*]}" >&2
      exit 2
    }
  done
  names=("${wanted[@]}")
fi

echo "== $rounds rounds of: ${names[*]}"
echo "   load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
for ((r = 1; r <= rounds; r++)); do
  for side in before after; do mkdir -p "$results/$side/round-$r"; done
  mapfile -t order < <(printf '%s\n' "${names[@]}" | shuf)
  for name in "${order[@]}"; do
    sides=(before after)
    ((RANDOM % 2)) && sides=(after before)
    for side in "${sides[@]}"; do
      dir=$build/bench
      [ "$side" = before ] && dir=$work/base
      prog=$(program_path "$dir" "$name")
      [ -n "$prog" ] || continue # a program this build does not have
      out=$results/$side/round-$r/$name
      t0=$(date +%s)
      if "$prog" --benchmark_out="$out.json" --benchmark_out_format=json "${bench_args[@]}" \
        </dev/null >"$out.log" 2>&1 9>&-; then
        status=""
      else
        status=", FAILED with status $? (see $out.log)"
        failed=1
      fi
      printf '   round %d/%d  %-6s  %-14s %4d s  load %s%s\n' "$r" "$rounds" "$side" "$name" \
        $(($(date +%s) - t0)) "$(cut -d' ' -f1 /proc/loadavg)" "$status"
    done
  done
done
echo "   load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

status=0
python3 bench/table.py --compare "$results/before/ratios.txt" "$results/before" \
  "$results/after/ratios.txt" "$results/after" || status=$?
echo "wall time: $(($(date +%s) - started)) s; results in $results"
[ "$failed" = 0 ] || echo "bench-compare: a program failed in some round; its rows use the other rounds" >&2
exit "$status"
