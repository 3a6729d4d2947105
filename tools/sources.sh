#!/usr/bin/env bash
# Every C++ source of the tree is named in the CMakeLists.txt of its folder or of a folder
# above it: the targets list their files, so a file that no list names is built and
# tested nowhere.  A line for each such file, and exit 1.
#
# usage: sources.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
status=0
while IFS= read -r f; do
  d=$(dirname "$f")
  named=
  while :; do
    if [ -f "$d/CMakeLists.txt" ]; then
      rel=${f#"$d"/}
      if grep -qE "(^|[[:space:]/(\"])${rel//./\\.}([[:space:])\"]|$)" "$d/CMakeLists.txt"; then
        named=1
        break
      fi
    fi
    [ "$d" = . ] && break
    d=$(dirname "$d")
  done
  if [ -z "$named" ]; then
    echo "sources: $f is in no target: name it in the source list of its CMakeLists.txt" >&2
    status=1
  fi
done < <(git ls-files '*.cpp' 2>/dev/null || find . -name '*.cpp' ! -path './build/*' | sed 's|^\./||')
[ $status -eq 0 ] && echo "sources: every source is in a target"
exit $status
