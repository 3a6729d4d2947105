#!/usr/bin/env bash
# make cluster: three gateway nodes behind one load balancer, on loopback.  Each node is a
# ztk-fcgi server with a folder of its own (installation, registry, trace logs); the nodes
# keep their conversations in one redis-server, so any node can serve any step; nginx
# spreads the requests over them round robin.  The host simulator plays the host.  Prints
# the URL; Ctrl-C (or SIGTERM) stops everything.
#
# usage: run-cluster.sh BUILD_DIR [SOURCE_DIR [CLUSTER_DIR]]   (web port: $PORT, default 8080)
# CLUSTER_DIR (default BUILD_DIR/cluster) is made anew.  In it: node1..node3/ (each node's
# folder; its log node/ztk-fcgi.log names the node on every line), redis/ (the server's
# files and log), nginx/ (configuration, access.log with the node that served each request),
# hostsim.log, pagekey (the nodes' one page-signing key), and the pid files nodeN.pid (each node is a process group of its own),
# redis.pid, nginx.pid, hostsim.pid.
set -euo pipefail
export LC_ALL=C

build=$(cd "${1:?usage: run-cluster.sh BUILD_DIR [SOURCE_DIR [CLUSTER_DIR]]}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
web_port=${PORT:-8080}
nodes=${NODES:-3}
here=$(cd "$(dirname "$0")" && pwd)

need() {
  local found
  found=$(command -v "$1" || true)
  [ -n "$found" ] || [ ! -x "/usr/sbin/$1" ] || found=/usr/sbin/$1
  if [ -z "$found" ]; then
    echo "cluster: $1 is not installed (Debian: apt-get install $2)" >&2
    exit 1
  fi
  printf '%s' "$found"
}
nginx=$(need nginx nginx)
redis=$(need redis-server redis-server)
python=$(need python3 python3)
hostsim="$build/tools/hostsim/ztk-hostsim"
fcgi="$build/samples/fcgi/ztk-fcgi"
for p in "$hostsim" "$fcgi"; do
  [ -x "$p" ] || { echo "cluster: $p is not built" >&2; exit 1; }
done

dir=${3:-$build/cluster}
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

pids=()
stop() {
  trap - EXIT INT TERM
  [ ! -f "$dir/nginx.pid" ] || kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  for ((n = 1; n <= nodes; n++)); do
    [ ! -f "$dir/node$n.pid" ] || kill -TERM -- "-$(cat "$dir/node$n.pid")" 2>/dev/null || true
  done
  [ ! -f "$dir/hostsim.pid" ] || kill "$(cat "$dir/hostsim.pid")" 2>/dev/null || true
  [ ! -f "$dir/redis.pid" ] || kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; echo "== stopping"; stop; exit 0' INT TERM

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The port a program announced in the first line of its output file $1 ("listening on
# 127.0.0.1:PORT"); waits for it while the program ($3) runs.
announced_port() {
  local out=$1 what=$2 pid=$3 line=
  for _ in $(seq 1 600); do
    line=$(head -n 1 "$out" 2>/dev/null || true)
    if [[ "$line" =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
      printf '%s' "${BASH_REMATCH[1]}"
      return
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "cluster: $what did not start: $line" >&2
  exit 1
}

# The host.
"$hostsim" --port 0 --log "$dir/hostsim.log" >"$dir/hostsim.out" 2>&1 &
echo $! >"$dir/hostsim.pid"
host_port=$(announced_port "$dir/hostsim.out" "the host simulator" "$(cat "$dir/hostsim.pid")")

# The shared store: persistent (append-only file), on a port of its own.
redis_port=$(free_port)
mkdir -p "$dir/redis"
"$redis" --port "$redis_port" --bind 127.0.0.1 --dir "$dir/redis" --daemonize no \
  --appendonly yes --appendfsync everysec --save "" --logfile "$dir/redis/redis.log" &
echo $! >"$dir/redis.pid"
up=
for _ in $(seq 1 300); do
  if (exec 4<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
[ -n "$up" ] || { echo "cluster: redis-server did not start; see $dir/redis/redis.log" >&2; exit 1; }

# One page-signing key for all nodes: a page signed by one is checked by another.
(umask 077 && head -c 32 /dev/urandom >"$dir/pagekey")

# The nodes: each its own site (installation, registry, configuration) and FastCGI port.
upstreams=
for ((n = 1; n <= nodes; n++)); do
  site=$("$here/../site/make-site.sh" "$build" "$src" "$dir/node$n" "$host_port" "$web_port")
  printf 'STATESTORE = REG_SZ:redis://127.0.0.1:%s/0\nSTATESTORETIMEOUT = REG_SZ:2000\n' \
    "$redis_port" >>"$site/registry"
  printf 'PAGEKEYFILE = REG_SZ:%s\n' "$dir/pagekey" >>"$site/registry"
  # A process group of its own (setsid), so that the node with its workers can be stopped
  # or killed as one; every log line names the node.
  ZTK_NODE=node$n setsid "$fcgi" --site "$site/cgi-bin" --listen 127.0.0.1:0 --workers 2 \
    --log "$site/log/ztk-fcgi.log" >"$dir/node$n.out" 2>&1 &
  echo $! >"$dir/node$n.pid"
  port=$(announced_port "$dir/node$n.out" "node $n (ztk-fcgi)" "$(cat "$dir/node$n.pid")")
  echo "127.0.0.1:$port" >"$dir/node$n.address"
  upstreams+="    server 127.0.0.1:$port max_fails=1 fail_timeout=5s;
"
done

# The load balancer: round robin over the nodes; a node that refuses a connection is
# skipped for the next one (a request already handed to a node that dies is not sent twice).
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<CONF
# Written by run-cluster.sh.
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx/error.log notice;
events { worker_connections 512; }
http {
  include /etc/nginx/mime.types;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  log_format node '\$remote_addr [\$time_local] "\$request" \$status node=\$upstream_addr '
                  'upstream_status=\$upstream_status';
  access_log $dir/nginx/access.log node;
  upstream ztk_nodes {
$upstreams  }
  server {
    listen 127.0.0.1:$web_port;
    root $dir/node1/htdocs;
    location /cgi-bin/ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
      fastcgi_pass ztk_nodes;
      fastcgi_next_upstream error timeout;
      fastcgi_connect_timeout 2s;
      add_header X-Ztk-Node \$upstream_addr always;
    }
  }
}
CONF
"$nginx" -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
up=
for _ in $(seq 1 300); do
  if (exec 4<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "cluster: nginx did not start on 127.0.0.1:$web_port (busy? try PORT=...):" >&2
  cat "$dir/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

echo "== host simulator on 127.0.0.1:$host_port (log: $dir/hostsim.log)"
echo "== redis-server on 127.0.0.1:$redis_port (files: $dir/redis/)"
for ((n = 1; n <= nodes; n++)); do
  echo "== node$n: ztk-fcgi on $(cat "$dir/node$n.address") (log: $dir/node$n/log/ztk-fcgi.log)"
done
echo "== nginx: $dir/nginx/access.log shows the node of every request"
echo
echo "    http://127.0.0.1:$web_port/"
echo
echo "== Ctrl-C stops everything"
wait "$(cat "$dir/nginx.pid" 2>/dev/null || echo 0)" 2>/dev/null || wait
