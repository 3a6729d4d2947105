#!/usr/bin/env bash
# clang-tidy over the sources of the libraries, platform layers, tools and samples with the
# checks of .clang-tidy and the compile commands of a configured build; every finding is
# an error.  Tests, benchmarks and fuzz targets are left out (their framework macros trip
# the checks without telling anything about the product).  The checks left out in
# .clang-tidy: trivially-destructible (the public classes' destructors are defined in the
# libraries on purpose: they are part of the interface), no-int-to-ptr (iconv reports its
# failure as (iconv_t)-1), optin.performance.Padding (the constant tables keep the order
# in which they read).
#
# First the layers of the folders (tools/layers.sh: each includes only those below it)
# and the source lists (tools/sources.sh: every source is in a target).
#
# The compile commands are g++'s: clang is told to pass over the options it does not know.
#
# usage: lint.sh BUILD_DIR [CLANG_TIDY [JOBS]]
set -uo pipefail
build=${1:?usage: lint.sh BUILD_DIR [CLANG_TIDY [JOBS]]}
tidy=${2:-clang-tidy-14}
jobs=${3:-2}
cd "$(dirname "$0")/.." || exit 1
command -v "$tidy" >/dev/null || {
  echo "lint: $tidy is not installed (tools/prereqs.sh check lint installs it)" >&2
  exit 1
}
bash tools/layers.sh || exit 1
bash tools/sources.sh || exit 1
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json: run make build" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
find util com tran pgf pdata platform tools samples -name '*.cpp' ! -name '*_test.cpp' -print |
  sort | xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1
status=$?
grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$log" || true
if [ $status -ne 0 ]; then
  echo "lint: clang-tidy found the above: mend the code, or put a NOLINT(check) with its reason" >&2
  exit 1
fi
echo "lint: clean"
