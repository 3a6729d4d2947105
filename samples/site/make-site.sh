#!/usr/bin/env bash
# Lays out a small web site that runs the sample transactions through the gateway: an
# installation directory with its registry file, one configuration per transaction in
# cgi-bin/ (with ztk-cgi under each transaction's name for CGI), a document root with an
# index page and the input forms (made by ztk-cgi from the descriptors), and the web
# server's configuration.
#
# usage: make-site.sh [--server lighttpd|nginx] [--mode cgi|fcgi] [--fcgi ADDR]
#                     [--transactions DIR] BUILD_DIR SOURCE_DIR SITE_DIR HOST_PORT WEB_PORT
#
#   --server, --mode  lighttpd with CGI (the default) or FastCGI; nginx with FastCGI only
#   --fcgi ADDR       where ztk-fcgi listens: unix:/path or 127.0.0.1:PORT
#                     (default unix:SITE_DIR/run/ztk-fcgi.sock)
#   --transactions DIR  more transactions: every DIR/NAME.conf (README.md, "Serve")
#
# The site directory is made anew.  Start the web server with
#   lighttpd -D -f SITE_DIR/lighttpd.conf          (lighttpd)
#   nginx -p SITE_DIR/nginx -c SITE_DIR/nginx.conf (nginx; in the foreground)
# and for FastCGI first  ztk-fcgi --site SITE_DIR/cgi-bin --listen ADDR
set -euo pipefail
export LC_ALL=C

usage="usage: make-site.sh [--server lighttpd|nginx] [--mode cgi|fcgi] [--fcgi ADDR] [--transactions DIR] BUILD_DIR SOURCE_DIR SITE_DIR HOST_PORT WEB_PORT"
server=lighttpd mode=cgi fcgi_addr= extra=
while [ $# -gt 0 ]; do
  case $1 in
    --server) server=${2:?$usage}; shift 2 ;;
    --mode) mode=${2:?$usage}; shift 2 ;;
    --fcgi) fcgi_addr=${2:?$usage}; shift 2 ;;
    --transactions) extra=${2:?$usage}; shift 2 ;;
    --) shift; break ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 5 ]; then
  echo "$usage" >&2
  exit 2
fi
case "$server/$mode" in
  lighttpd/cgi | lighttpd/fcgi | nginx/fcgi) ;;
  nginx/cgi) echo "make-site: nginx cannot run CGI programs: use --mode fcgi" >&2; exit 2 ;;
  *) echo "make-site: unknown server or mode $server/$mode (lighttpd or nginx; cgi or fcgi)" >&2; exit 2 ;;
esac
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
if [ -n "$extra" ]; then
  [ -d "$extra" ] || { echo "make-site: --transactions $extra is not a folder" >&2; exit 2; }
  extra=$(cd "$extra" && pwd)
fi

# The site is laid out anew, all but its log/ folder: a server started from the last layout
# (the simulator, say) may be opening or writing its log there right now.
if [ -d "$site" ]; then
  find "$site" -mindepth 1 -maxdepth 1 ! -name log -exec rm -rf {} +
fi
mkdir -p "$site"
site=$(cd "$site" && pwd)
base="$site/base"
install="$base/samples/Txrzepa/Portico"
mkdir -p "$install" "$site/cgi-bin" "$site/htdocs/forms" "$site/log" "$site/run"
# Trace logs and conversation state files are the web server user's alone.
mkdir -m 0700 "$install/trace" "$install/ztkdata"
[ -n "$fcgi_addr" ] || fcgi_addr="unix:$site/run/ztk-fcgi.sock"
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
names=()
# The form page that starts a transaction, made by the program from its configuration, and
# its line in the index.
add_form() {  # name title what
  env -i PATH=/usr/bin:/bin SCRIPT_NAME="/cgi-bin/$1" ZTK_CGI_CONFIG="$site/cgi-bin/$1.conf" \
    "$cgi" --form-page >"$site/htdocs/forms/$1.html" || return 1
  names+=("$1")
  items+="<li><a href=\"forms/$1.html\">$(html_escape "$2")</a>${3:+ &mdash; $(html_escape "$3")}</li>
"
}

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
  add_form "$name" "$title" "$what"
done

# The user's own transactions: each DIR/NAME.conf as written, its descriptor found from
# DIR, and the simulator's address, TXR name and the site's registry where it names none.
if [ -n "$extra" ]; then
  for conf in "$extra"/*.conf; do
    [ -f "$conf" ] || continue
    name=$(basename "$conf" .conf)
    if ! [[ "$name" =~ ^[A-Za-z0-9_-]{1,64}$ ]]; then
      echo "make-site: $conf: a transaction's name is 1 to 64 letters, digits, - or _; skipped" >&2
      continue
    fi
    if [ -e "$site/cgi-bin/$name.conf" ]; then
      echo "make-site: $conf: a sample transaction has that name; skipped" >&2
      continue
    fi
    {
      echo "# $name from $conf (completed by make-site.sh)"
      while IFS= read -r line || [ -n "$line" ]; do
        if [[ "$line" =~ ^[[:space:]]*descriptor[[:space:]]*=[[:space:]]*([^/[:space:]].*)$ ]]; then
          line="descriptor = $extra/${BASH_REMATCH[1]}"
        fi
        printf '%s\n' "$line"
      done <"$conf"
      for key in host port txr registry; do
        grep -Eq "^[[:space:]]*$key[[:space:]]*=" "$conf" && continue
        case $key in
          host) echo "host = 127.0.0.1" ;;
          port) echo "port = $host_port" ;;
          txr) echo "txr = TXR1" ;;
          registry) echo "registry = $registry" ;;
        esac
      done
    } >"$site/cgi-bin/$name.conf"
    ln -s "$cgi" "$site/cgi-bin/$name"
    title=$(sed -n 's/^[[:space:]]*title[[:space:]]*=[[:space:]]*//p' "$conf" | head -n 1)
    if ! add_form "$name" "${title:-$name}" ""; then
      echo "make-site: $conf is left out until it is mended (the reason is above)" >&2
      rm -f "$site/cgi-bin/$name" "$site/cgi-bin/$name.conf" "$site/htdocs/forms/$name.html"
    fi
  done
fi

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

# The FastCGI address as each server writes it.
case $fcgi_addr in
  unix:/*) fcgi_socket=${fcgi_addr#unix:} fcgi_host= fcgi_port= ;;
  127.0.0.1:[0-9]*) fcgi_socket= fcgi_host=127.0.0.1 fcgi_port=${fcgi_addr#127.0.0.1:} ;;
  *) echo "make-site: --fcgi $fcgi_addr is not unix:/PATH or 127.0.0.1:PORT" >&2; exit 2 ;;
esac

if [ "$server" = lighttpd ]; then
  if [ "$mode" = cgi ]; then
    modules='"mod_access", "mod_alias", "mod_cgi", "mod_setenv", "mod_accesslog"'
    gateway='  cgi.assign = ("" => "")'
  else
    modules='"mod_access", "mod_alias", "mod_fastcgi", "mod_setenv", "mod_accesslog"'
    if [ -n "$fcgi_socket" ]; then
      backend="\"socket\" => \"$fcgi_socket\""
    else
      backend="\"host\" => \"$fcgi_host\", \"port\" => $fcgi_port"
    fi
    # One entry per transaction: lighttpd passes the matched prefix as SCRIPT_NAME, whose
    # last segment names the configuration that ztk-fcgi reads.
    gateway="  fastcgi.server = ("
    sep=
    for name in "${names[@]}"; do
      gateway+="$sep
    \"/cgi-bin/$name\" => (( $backend, \"check-local\" => \"disable\" ))"
      sep=,
    done
    gateway+="
  )"
  fi
  cat >"$site/lighttpd.conf" <<CONF
# lighttpd configuration of the sample site (written by make-site.sh)
server.modules        = ($modules)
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
$gateway
}
CONF
else
  if [ -n "$fcgi_socket" ]; then pass="unix:$fcgi_socket"; else pass="$fcgi_host:$fcgi_port"; fi
  mkdir -p "$site/nginx"
  # nginx started as root hands its workers to an unprivileged user, who could not reach
  # the gateway's socket (mode 0660) nor this folder: they stay with the user who started it.
  user=
  [ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
  cat >"$site/nginx.conf" <<CONF
# nginx configuration of the sample site (written by make-site.sh)
$user
daemon off;
worker_processes 2;
pid $site/run/nginx.pid;
error_log $site/log/error.log;
events { worker_connections 1024; }
http {
  access_log $site/log/access.log;
  client_body_temp_path $site/nginx/client_body;
  proxy_temp_path $site/nginx/proxy;
  fastcgi_temp_path $site/nginx/fastcgi;
  uwsgi_temp_path $site/nginx/uwsgi;
  scgi_temp_path $site/nginx/scgi;
  client_max_body_size 128k;
  types {
    text/html html;
    text/css css;
    text/javascript js;
  }
  default_type application/octet-stream;
  charset utf-8;
  charset_types text/html text/css text/javascript;
  server {
    listen 127.0.0.1:$web_port;
    root $site/htdocs;
    index index.html;
    # The static pages (the forms) carry the header lines that the gateway writes into its
    # answers; its own answers keep theirs, each once.
    location / {
      add_header Cache-Control "no-store";
      add_header X-Content-Type-Options "nosniff";
      add_header Content-Security-Policy "frame-ancestors 'self'";
      add_header Referrer-Policy "same-origin";
    }
    # Every name under /cgi-bin/ goes to ztk-fcgi, which finds its configuration; the
    # configuration files are outside the document root.
    location /cgi-bin/ {
      fastcgi_pass $pass;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_param SERVER_SOFTWARE   nginx;
      fastcgi_param SERVER_PROTOCOL   \$server_protocol;
      fastcgi_param SERVER_NAME       \$server_name;
      fastcgi_param SERVER_PORT       \$server_port;
      fastcgi_param SERVER_ADDR       \$server_addr;
      fastcgi_param REMOTE_ADDR       \$remote_addr;
      fastcgi_param REMOTE_PORT       \$remote_port;
      fastcgi_param REQUEST_METHOD    \$request_method;
      fastcgi_param REQUEST_URI       \$request_uri;
      fastcgi_param SCRIPT_NAME       \$fastcgi_script_name;
      fastcgi_param QUERY_STRING      \$query_string;
      fastcgi_param CONTENT_TYPE      \$content_type;
      fastcgi_param CONTENT_LENGTH    \$content_length;
    }
  }
}
CONF
fi
echo "$site"
