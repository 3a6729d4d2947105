#!/usr/bin/env bash
# The project's C and C++ sources follow .clang-format.  "format.sh fix" rewrites them in
# place; "format.sh check" lists what differs and fails (exit 1), or exits 77 (skipped)
# when clang-format 14 is not installed.  Other versions format a little differently, so
# only version 14 is used.
set -euo pipefail
mode=${1:-check}
top=${2:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

fmt=""
for c in clang-format-14 clang-format; do
  if command -v "$c" >/dev/null 2>&1 && "$c" --version | grep -q 'version 14\.'; then
    fmt=$c
    break
  fi
done
if [ -z "$fmt" ]; then
  echo "SKIP: clang-format 14 is not installed"
  exit 77
fi

mapfile -t files < <(find util com tran pgf pdata platform tools samples tests bench fuzz include \
  -path '*/node_modules' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
  -print | sort)

case "$mode" in
  fix) "$fmt" -i --style=file "${files[@]}" ;;
  check)
    bad=0
    for f in "${files[@]}"; do
      if ! "$fmt" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f"
        bad=1
      fi
    done
    [ "$bad" -eq 0 ] || echo "run 'make format' to format them"
    exit "$bad"
    ;;
  *) echo "usage: format.sh check|fix [source-dir]" >&2; exit 2 ;;
esac
