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
mkdir -p "$install" "$site/cgi-bin" "$site/htdocs/forms" "$site/log"
# Trace logs and conversation state files are the web server user's alone.
mkdir -m 0700 "$install/trace" "$install/ztkdata"
cp "$src"/tables/*.tbl "$install/"
# The pages' style sheet and script, served from the site itself (configuration key assets).
mkdir -p "$site/htdocs/ztk"
cp "$src"/samples/cgi/static/ztk.css "$src"/samples/cgi/static/ztk.js "$site/htdocs/ztk/"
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
  "greethe|GREETHL|greethe.desc|Greeting in Hebrew|the host's text in code page 424 (PC 916)|POST"
  "greetl2|GREETLL|greetl2.desc|Greeting in Latin-2|the host's text in code page 870 (PC 912)|POST"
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
hostlabel   = Host simulator (sample data)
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
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sample host transactions</title>
<link rel="stylesheet" href="/ztk/ztk.css">
</head>
<body>
<header>
<h1>Sample host transactions</h1>
</header>
<main>
<p>Each form below runs one host transaction through the gateway against the host
simulator.</p>
<ul>
$items</ul>
</main>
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
# What the CGI programs write to their standard error (ztk-cgi's time-stamped lines).
server.breakagelog    = "$site/log/error.log"
accesslog.filename    = "$site/log/access.log"
server.max-request-size = 128
index-file.names      = ("index.html")
mimetype.assign       = (".html" => "text/html; charset=UTF-8", ".css" => "text/css; charset=UTF-8",
                         ".js" => "text/javascript; charset=UTF-8")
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
