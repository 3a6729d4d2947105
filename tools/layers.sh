#!/usr/bin/env bash
# The layers of the libraries and platform layers: the folders whose headers each folder
# may include, always lower ones.  A product file (tests and test kits aside) that
# includes a header of a folder its row does not name fails the check, and so does a
# circle among the includes between folders.  A folder may always include its own
# headers; a public header of include/ztk/ counts as a header of the folder whose code
# it declares.
#
# A new folder or public header needs its row below.
#
# usage: layers.sh
set -euo pipefail
cd "$(dirname "$0")/.." || exit 1

# folder: the folders it may include.
allowed='
util:
platform/sockets:
platform/registry:
pdata: util
pgf/desc: pgf util
pgf/fmt: pgf pgf/desc util
com/protocol: platform/sockets pdata util
com/client: com/protocol pdata util
com: com/client com/protocol util
tran/pages: com/client com/protocol util
tran/driver: tran/pages com/client com/protocol pgf pgf/desc pgf/fmt platform/registry platform/sockets pdata util
tran: tran/driver tran/pages com/client com/protocol pgf util
'

# public header: the folder whose code it declares ("-": none, such as the export macro
# and the headers that only include others; "pgf": the format service's interface).
public='
TXRClient.h com/client
ZTKSegments.h com/client
TcpZepa.h com/protocol
TcpZepaPool.h com/protocol
ZepaMsg.h com/protocol
ZTKConvState.h tran/driver
ZTKReaper.h tran/driver
ZTKTran.h tran/driver
ZTKPages.h tran/pages
ZTKTranIn.h tran/pages
ZTKTranOut.h tran/pages
ZTKConverter.h util
ZTKDList.h util
ZTKError.h util
ZTKUtil.h util
ztkpdata.h pdata
ztkpgf.h pgf
export.h -
ztkcom_all.h -
ztktran_all.h -
ztkutil_all.h -
'

folders=(util platform/sockets platform/registry pdata pgf/desc pgf/fmt com com/client com/protocol
         tran tran/pages tran/driver)

# The folders searched for a quoted include after the including file's own.
roots=(com tran util platform platform/sockets pdata pgf/desc pgf/fmt)

problems=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

complain() {
  echo "layers: $*" >&2
  problems=1
}

rowOf() {  # the allowed row of folder $1, or "?" when it has none
  local line
  line=$(grep -E "^$1:" <<<"$allowed" || true)
  if [ -z "$line" ]; then echo "?"; else echo "${line#*:}"; fi
}

for dir in "${folders[@]}"; do
  [ -d "$dir" ] || continue
  row=$(rowOf "$dir")
  if [ "$row" = "?" ]; then
    complain "$dir has no row in tools/layers.sh: add the folders it may include"
    continue
  fi
  for f in $(find "$dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) \
               ! -name '*_test.cpp' ! -name '*_testkit.h' | sort); do
    while IFS= read -r inc; do
      target=
      case $inc in
        '<ztk/'*)
          name=${inc#<ztk/}
          name=${name%>}
          target=$(awk -v h="$name" '$1 == h { print $2 }' <<<"$public")
          if [ -z "$target" ]; then
            complain "$f: include/ztk/$name has no row in tools/layers.sh: name the folder it belongs to"
            continue
          fi
          ;;
        '"'*)
          name=${inc#\"}
          name=${name%\"}
          for root in "$(dirname "$f")" "${roots[@]}"; do
            if [ -f "$root/$name" ]; then
              target=$(dirname "$root/$name")
              target=${target#./}
              break
            fi
          done
          [ -n "$target" ] || continue  # not a header of these folders
          ;;
        *) continue ;;
      esac
      [ "$target" = "-" ] || [ "$target" = "$dir" ] && continue
      echo "$dir $target" >>"$edges"
      if [[ " $row " != *" $target "* ]]; then
        complain "$f includes $inc, a header of $target, which $dir may not use" \
          "(its layer is not below; move the declaration down or change the row in tools/layers.sh)"
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+([<"][^>"]+[>"]).*/\1/p' "$f")
  done
done

if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.loop"; then
  complain "the includes between folders run in a circle: $(tr '\n' ' ' <"$edges.loop")"
fi
rm -f "$edges.loop"

[ $problems -eq 0 ] || exit 1
echo "layers: every folder includes only the folders below it"
