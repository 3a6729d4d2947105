#!/usr/bin/env bash
# The dynamic symbols each installed ztk library defines, against the committed lists in
# docs/abi/ (the public interface: what the headers of include/ztk declare).
#
#   abi-symbols.sh check LIBDIR    differences, and exit 1 when there are any
#   abi-symbols.sh update LIBDIR   rewrite docs/abi/ from the libraries in LIBDIR
#
# Names are demangled.  Instances of the standard library's templates that the compiler
# emits with default visibility (std::, __gnu_cxx::) vary with the compiler and its
# options, and are left out.
set -euo pipefail
mode=${1:?usage: abi-symbols.sh check|update LIBDIR}
libdir=${2:?usage: abi-symbols.sh check|update LIBDIR}
top=$(cd "$(dirname "$0")/.." && pwd)
abi=$top/docs/abi
libs=(ztkutil ztkpdata ztkcom ztkpgf ztkfmt ztktran)

symbols() {
  nm -D --defined-only "$1" | awk '$2 ~ /^[TtWwVvDdBbRrUuiI]$/ { print $3 }' | c++filt |
    grep -Ev '^([^(<]* )?(std|__gnu_cxx)::' | grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' |
    LC_ALL=C sort -u
}

status=0
for lib in "${libs[@]}"; do
  so=$libdir/lib$lib.so.1
  if [ ! -e "$so" ]; then
    echo "abi: $so is missing" >&2
    exit 1
  fi
  case "$mode" in
    update) symbols "$so" >"$abi/lib$lib.txt" ;;
    check)
      if ! diff -u --label "docs/abi/lib$lib.txt (documented)" --label "lib$lib.so.1 (built)" \
        "$abi/lib$lib.txt" <(symbols "$so"); then
        status=1
      fi
      ;;
    *) echo "abi: unknown mode $mode" >&2; exit 2 ;;
  esac
done
if [ $status -ne 0 ]; then
  echo "abi: the libraries' dynamic symbols differ from docs/abi/.  A symbol that is not part" >&2
  echo "of the public headers must stay hidden (no ZTK_EXPORT; tests reach it through the" >&2
  echo "*_testkit libraries); for a deliberate change of the interface run" >&2
  echo "  tools/abi-symbols.sh update <installed libdir>" >&2
fi
exit $status
