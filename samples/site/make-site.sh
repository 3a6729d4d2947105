#!/usr/bin/env bash
# Lays out a small web site that runs the sample transactions through ztk-cgi under
# lighttpd: an installation directory with its registry file, one CGI program and
# configuration per transaction, a document root with an index page and the input forms
# (made by ztk-cgi from the descriptors), and the lighttpd configuration.
#
# usage: make-site.sh BUILD_DIR SOURCE_DIR SITE_DIR HOST_PORT WEB_PORT
# The site directory is made anew.  Start the web server with
#   lighttpd -D -f SITE_DIR/lighttpd.conf
set -euo pipefail
export LC_ALL=C

if [ $# -ne 5 ]; then
  echo "usage: make-site.sh BUILD_DIR SOURCE_DIR SITE_DIR HOST_PORT WEB_PORT" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
site=$3
host_port=$4
web_port=$5
for p in "$host_port" "$web_port"; do
  [[ "$p" =~ ^[0-9]+$ ]] || { echo "make-site: bad port $p" >&2; exit 2; }
done
cgi="$build/samples/cgi/ztk-cgi"
[ -x "$cgi" ] || { echo "make-site: $cgi is not built" >&2; exit 1; }

rm -rf "$site"
mkdir -p "$site"
site=$(cd "$site" && pwd)
base="$site/base"
install="$base/samples/Txrzepa/Portico"
mkdir -p "$install/trace" "$install/ztkdata" "$site/cgi-bin" "$site/htdocs/forms" "$site/log"
cp "$src"/tables/*.tbl "$install/"
registry="$site/registry"
# Host connection limits (docs/registry.md): 10 s to connect, 30 s for a reply.
printf '[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:%s\n' "$base" \
  >"$registry"
printf 'CONNECTTIMEOUT = REG_SZ:10\nIOTIMEOUT = REG_SZ:30\n' >>"$registry"

# name | first input page | descriptor | title | what it shows | methods that run it
# (the inquiry changes nothing, so a link such as /cgi-bin/partinq?PARTNO=AB100 may run it;
# the others run from their forms only)
transactions=(
  "partinq|PARTINL|partinq.desc|Part inquiry|one screen: a part's stock and price|GET POST"
  "ordlist|ORDINL|ordlist.desc|Orders of a customer|a reply of several segments|POST"
  "acctcnv|ACCTL1|acctcnv.desc|Deposit|a conversation of three screens|POST"
  "partupd|PUPDL|partupd.desc|Part update|synchronisation level CONFIRM|POST"
  "status|STATL|status.desc|System status|a reply in the host's default output format|POST"
)

html_escape() {
  local s=$1
  s=${s//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  s=${s//\"/&quot;}
  printf '%s' "$s"
}

items=
for t in "${transactions[@]}"; do
  IFS='|' read -r name lpage desc title what methods <<<"$t"
  [ -f "$src/samples/descriptors/$desc" ] || continue
  # The program under the transaction's name, its configuration beside it.
  ln -s "$cgi" "$site/cgi-bin/$name"
  cat >"$site/cgi-bin/$name.conf" <<CONF
# ztk-cgi configuration of $name (written by make-site.sh)
transaction = ${name^^}
descriptor  = $src/samples/descriptors/$desc
lpage       = $lpage
host        = 127.0.0.1
port        = $host_port
txr         = TXR1
registry    = $registry
title       = $title
methods     = $methods
CONF
  # The input form as a static page, made by the program from the descriptor.
  env -i PATH=/usr/bin:/bin SCRIPT_NAME="/cgi-bin/$name" ZTK_CGI_CONFIG="$site/cgi-bin/$name.conf" \
    "$cgi" --form-page >"$site/htdocs/forms/$name.html"
  items+="<li><a href=\"forms/$name.html\">$(html_escape "$title")</a> &mdash; $(html_escape "$what")</li>
"
done

cat >"$site/htdocs/index.html" <<HTML
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="ISO-8859-1">
<title>Sample host transactions</title>
</head>
<body>
<h1>Sample host transactions</h1>
<p>Each form below runs one host transaction through the gateway against the host
simulator.</p>
<ul>
$items</ul>
</body>
</html>
HTML

cat >"$site/lighttpd.conf" <<CONF
# lighttpd configuration of the sample site (written by make-site.sh)
server.modules        = ("mod_access", "mod_alias", "mod_cgi", "mod_setenv", "mod_accesslog")
server.bind           = "127.0.0.1"
server.port           = $web_port
server.document-root  = "$site/htdocs"
server.errorlog       = "$site/log/error.log"
accesslog.filename    = "$site/log/access.log"
server.max-request-size = 128
index-file.names      = ("index.html")
mimetype.assign       = (".html" => "text/html; charset=ISO-8859-1")
alias.url             = ("/cgi-bin/" => "$site/cgi-bin/")
# The static pages (the forms) carry the header lines that ztk-cgi writes into its answers.
\$HTTP["url"] !~ "^/cgi-bin/" {
  setenv.add-response-header = (
    "Cache-Control" => "no-store",
    "X-Content-Type-Options" => "nosniff",
    "Content-Security-Policy" => "frame-ancestors 'self'",
    "Referrer-Policy" => "same-origin"
  )
}
\$HTTP["url"] =~ "^/cgi-bin/" {
  # The configuration files beside the programs are never served.
  \$HTTP["url"] =~ "\\.conf\$" { url.access-deny = ("") }
  cgi.assign = ("" => "")
}
CONF
echo "$site"
