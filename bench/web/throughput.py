#!/usr/bin/env python3
"""Throughput of the part inquiry through a web server, in requests per second, for each
front door at 1, 8 and 32 concurrent clients with keep-alive (wrk):

    cgiLighttpd     ztk-cgi under lighttpd (mod_cgi: a process per request)
    fcgiNginx       ztk-fcgi under nginx
    fcgiLighttpd    ztk-fcgi under lighttpd (mod_fastcgi)
    floorNginx      ztk_fcgi_floor under nginx: the same raw exchange with the host and a
    floorLighttpd   fixed page, through libfcgi (the floor of a FastCGI gateway)
    staticNginx     a static file (an input form) from nginx

Every contender talks to one canned host (ztk_canned_host) that replays the simulator's
recorded reply, so the simulator's own cost is left out.  The runs of every contender and
client count are interleaved, in an order shuffled anew every round, and each result is
the median of its rounds.  The results go to the Google Benchmark JSON file that
--benchmark_out names (one aggregate "median" per contender and client count, counter
"rps"), for bench/table.py.

    throughput.py --build DIR --source DIR --canned-host PROG [--floor=PROG] [--fcgi=PROG]
                  [--work DIR] [--rounds N] [--seconds S] [--clients 1,8,32] [--smoke]
                  [--benchmark_out=FILE] [other --benchmark_* options, ignored]

--smoke runs every contender once for a second at 1 and 8 clients and checks that each
answered with its page: a check of the harness, nothing timed; it exits 77 when wrk is
missing and 1 when a contender that can run fails.  Without --smoke a failed contender's
rows show why and the others still run (make bench goes on).
"""
import argparse
import atexit
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import tempfile
import subprocess
import sys
import threading
import time
import urllib.request

SKIP = 77
PART_TEXT = "HEX BOLT M8 X 40"
FLOOR_TEXT = "bytes from the host"
INQUIRY = "/cgi-bin/partinq?PARTNO=AB100"
STATIC = "/forms/partinq.html"


def find_program(name, extra=("/usr/sbin", "/usr/local/sbin")):
    found = shutil.which(name)
    if found:
        return found
    for d in extra:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


class Unavailable(Exception):
    """A contender that cannot run here (its reason is shown in its rows)."""


class Failed(Exception):
    """A contender that should run and did not: the harness or a program is broken."""


# ---- processes ----

class Processes:
    def __init__(self):
        self.children = []

    def start(self, argv, log, **kw):
        out = open(log, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, **kw)
        out.close()
        self.children.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.children):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.children = []


def announced_port(argv, log, procs, what):
    """Starts a program that writes "listening on 127.0.0.1:PORT" first; returns its port."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=open(log, "ab"), text=True)
    procs.children.append(p)
    line = p.stdout.readline().strip()
    m = re.match(r"^listening on 127\.0\.0\.1:(\d+)$", line)
    if not m:
        raise Failed(f"{what} did not start: {line!r} (log: {log})")
    # Keep its pipe drained: it may write more.
    threading.Thread(target=p.stdout.read, daemon=True).start()
    return int(m.group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def connects_unix(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
            return True
    except OSError:
        return False


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        return r.status, r.read().decode("latin-1")


# ---- the recorded exchange ----

def frames(data):
    """The frames of a byte stream (each starts with its whole length, 4 bytes, MSB first)."""
    out, at = [], 0
    while at + 4 <= len(data):
        n = int.from_bytes(data[at:at + 4], "big")
        if n < 4 or at + n > len(data):
            break
        out.append(data[at:at + n])
        at += n
    return out, at == len(data)


def record_exchange(args, work, procs):
    """Runs ztk-cgi once against the simulator through a recording relay; returns the
    request and the reply bytes of its one connection."""
    hostsim = os.path.join(args.build, "tools/hostsim/ztk-hostsim")
    sim_port = announced_port([hostsim, "--port", "0", "--log", os.path.join(work, "hostsim.log")],
                              os.path.join(work, "hostsim.err"), procs, "the host simulator")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    relay_port = listener.getsockname()[1]
    conns = []

    def relay():
        listener.settimeout(60)
        try:
            client, _ = listener.accept()
        except OSError:
            return
        host = socket.create_connection(("127.0.0.1", sim_port))
        sent, got = bytearray(), bytearray()
        open_ = {client: host, host: client}
        while open_:
            ready, _, _ = select.select(list(open_), [], [], 30)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    peer = open_.pop(s)
                    try:
                        peer.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                (sent if s is client else got).extend(data)
                open_[s].sendall(data)
        client.close()
        host.close()
        conns.append((bytes(sent), bytes(got)))

    t = threading.Thread(target=relay, daemon=True)
    t.start()
    site = make_site(args, os.path.join(work, "record"), relay_port, 1)
    page = run_cgi(args, site)
    t.join(30)
    listener.close()
    if PART_TEXT not in page:
        raise Failed(f"ztk-cgi did not show the part through the recording relay:\n{page}")
    if len(conns) != 1:
        raise Failed(f"the inquiry made {len(conns)} host connections; the canned host replays one")
    request, reply = conns[0]
    for what, data in (("request", request), ("reply", reply)):
        fs, whole = frames(data)
        if len(fs) != 1 or not whole:
            raise Failed(f"the inquiry's {what} is not one frame ({len(fs)} frames)")
    return request, reply


def run_cgi(args, site):
    env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
           "REQUEST_METHOD": "GET", "QUERY_STRING": "PARTNO=AB100", "REMOTE_ADDR": "127.0.0.1",
           "SCRIPT_NAME": "/cgi-bin/partinq",
           "ZTK_CGI_CONFIG": os.path.join(site, "cgi-bin/partinq.conf")}
    p = subprocess.run([os.path.join(args.build, "samples/cgi/ztk-cgi")], env=env,
                       capture_output=True, timeout=60)
    return p.stdout.decode("latin-1") + p.stderr.decode("latin-1")


def make_site(args, site, host_port, web_port, server="lighttpd", mode="cgi", fcgi=None):
    argv = ["bash", os.path.join(args.source, "samples/site/make-site.sh"),
            "--server", server, "--mode", mode]
    if fcgi:
        argv += ["--fcgi", fcgi]
    argv += [args.build, args.source, site, str(host_port), str(web_port)]
    p = subprocess.run(argv, capture_output=True, text=True)
    if p.returncode != 0:
        raise Failed(f"make-site.sh failed: {p.stderr}")
    return p.stdout.strip()


# ---- the contenders ----

class Contender:
    def __init__(self, name, server, backend, path, must_show, conf=""):
        self.name, self.server, self.backend = name, server, backend
        self.path, self.must_show = path, must_show
        self.conf = conf  # lines added to the inquiry's configuration
        self.port = None
        self.why = None  # why it cannot run, when it cannot

    def start(self, args, tools, work, host_port, procs):
        need = {"lighttpd": tools["lighttpd"], "nginx": tools["nginx"]}[self.server]
        if need is None:
            raise Unavailable(f"{self.server} is not installed (Debian package {self.server})")
        gateway = {"cgi": True, "fcgi": args.fcgi, "floor": args.floor, "static": True}[self.backend]
        if not gateway:
            raise Unavailable({"fcgi": "ztk-fcgi is not built",
                               "floor": "ztk_fcgi_floor is not built (libfcgi-dev missing)"}
                              [self.backend])
        here = os.path.join(work, self.name)
        shutil.rmtree(here, ignore_errors=True)
        os.makedirs(here)
        socket_path = os.path.join(here, "fcgi.sock")
        if len(socket_path) > 100:  # a Unix socket's path has at most 107 bytes
            short = tempfile.mkdtemp(prefix="ztk-bench-")
            atexit.register(shutil.rmtree, short, True)
            socket_path = os.path.join(short, "fcgi.sock")
        mode = "cgi" if self.backend == "cgi" else "fcgi"
        for _ in range(5):
            port = free_port()
            site = make_site(args, os.path.join(here, "site"), host_port, port, self.server, mode,
                             "unix:" + socket_path)
            if self.conf:
                with open(os.path.join(site, "cgi-bin", "partinq.conf"), "a") as f:
                    f.write(self.conf)
            if self.backend in ("fcgi", "floor") and not os.path.exists(socket_path):
                workers = str(args.workers)
                if self.backend == "fcgi":
                    argv = [args.fcgi, "--site", os.path.join(site, "cgi-bin"),
                            "--listen", "unix:" + socket_path, "--workers", workers]
                else:
                    argv = [args.floor, os.path.join(work, "request.bin"), str(host_port),
                            socket_path, workers]
                gw = procs.start(argv, os.path.join(here, "gateway.log"))
                if not wait_until(lambda: connects_unix(socket_path), 30, gw):
                    raise Failed(f"{self.name}: the FastCGI program did not listen on "
                                 f"{socket_path} (log: {here}/gateway.log)")
            if self.server == "lighttpd":
                argv = [tools["lighttpd"], "-D", "-f", os.path.join(site, "lighttpd.conf")]
            else:
                argv = [tools["nginx"], "-p", os.path.join(site, "nginx"),
                        "-c", os.path.join(site, "nginx.conf")]
            web = procs.start(argv, os.path.join(here, "server.log"))
            if wait_until(lambda: connects(port), 30, web):
                self.port = port
                break
            # Somebody took the port in between: the server ended; another port.
        if self.port is None:
            raise Failed(f"{self.name}: {self.server} did not start (logs in {here})")
        status, body = fetch(self.port, self.path)
        if status != 200 or self.must_show not in body:
            raise Failed(f"{self.name}: {self.path} answered {status} without "
                         f"{self.must_show!r}:\n{body[:2000]}")


CONTENDERS = [
    Contender("cgiLighttpd", "lighttpd", "cgi", INQUIRY, PART_TEXT),
    Contender("fcgiNginx", "nginx", "fcgi", INQUIRY, PART_TEXT),
    Contender("fcgiLighttpd", "lighttpd", "fcgi", INQUIRY, PART_TEXT),
    # The same with the workers' kept host connections.
    Contender("fcgiNginxKept", "nginx", "fcgi", INQUIRY, PART_TEXT, "connections = persistent\n"),
    Contender("floorNginx", "nginx", "floor", INQUIRY, FLOOR_TEXT),
    Contender("floorLighttpd", "lighttpd", "floor", INQUIRY, FLOOR_TEXT),
    Contender("staticNginx", "nginx", "static", STATIC, "<form"),
]


def wrk(tools, port, path, clients, seconds):
    """Requests per second of one wrk run, or raises Failed on errors or non-2xx answers."""
    threads = min(clients, 2)
    argv = [tools["wrk"], "-t", str(threads), "-c", str(clients), "-d", f"{seconds}s",
            "--timeout", "10s", f"http://127.0.0.1:{port}{path}"]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    out = p.stdout + p.stderr
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if p.returncode != 0 or not m:
        raise Failed(f"wrk failed: {out}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if bad or (errors and any(int(x) for x in errors.groups())):
        raise Failed(f"wrk saw failed requests:\n{out}")
    return float(m.group(1))


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--canned-host", required=True)
    ap.add_argument("--floor", default="")
    ap.add_argument("--fcgi", default="")
    ap.add_argument("--work")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=2)
    ap.add_argument("--clients", default="1,8,32")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--benchmark_out")
    args, rest = ap.parse_known_args(argv[1:])
    unknown = [a for a in rest if not a.startswith("--benchmark_")]
    if unknown:
        ap.error(f"unknown arguments {unknown}")
    if args.smoke:
        args.rounds, args.seconds, args.clients = 1, 1, "1,8"
    clients = [int(c) for c in args.clients.split(",")]
    args.build, args.source = os.path.abspath(args.build), os.path.abspath(args.source)
    work = os.path.abspath(args.work or os.path.join(args.build, "bench-web"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    tools = {"wrk": find_program("wrk"), "nginx": find_program("nginx"),
             "lighttpd": find_program("lighttpd")}
    if tools["wrk"] is None:
        print("SKIPPED: wrk is not installed (Debian package wrk)")
        if args.benchmark_out:
            write_results(args.benchmark_out, {}, {c.name: "wrk is not installed" for c in CONTENDERS},
                          clients)
        return SKIP if args.smoke else 0

    procs = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = {}   # (name, clients) -> [rps, ...]
    skipped = {}   # name -> reason
    broken = []    # the contenders that should have run and failed
    try:
        request, reply = record_exchange(args, work, procs)
        procs.stop_all()
        with open(os.path.join(work, "request.bin"), "wb") as f:
            f.write(request)
        with open(os.path.join(work, "reply.bin"), "wb") as f:
            f.write(reply)
        # The canned host serves each connection on a thread of its own to the end: the kept
        # connections (one per worker) hold theirs while the other contenders run.
        host_threads = str(min(64, args.workers + 8))
        host_port = announced_port([args.canned_host, os.path.join(work, "reply.bin"), host_threads],
                                   os.path.join(work, "canned-host.log"), procs, "the canned host")
        running = []
        for c in CONTENDERS:
            try:
                c.start(args, tools, work, host_port, procs)
                running.append(c)
                print(f"{c.name}: http://127.0.0.1:{c.port}{c.path}", flush=True)
            except Unavailable as e:
                skipped[c.name] = str(e)
                print(f"{c.name}: skipped: {e}", flush=True)
            except Failed as e:  # the others still run; its rows show why
                skipped[c.name] = f"failed: {e}"
                broken.append(c.name)
                print(f"FAILED: {e}", file=sys.stderr, flush=True)
        runs = [(c, n) for c in running for n in clients]
        for r in range(args.rounds):
            random.shuffle(runs)
            for c, n in list(runs):
                try:
                    rps = wrk(tools, c.port, c.path, n, args.seconds)
                except Failed as e:
                    skipped[c.name] = f"failed: {e}"
                    broken.append(c.name)
                    print(f"FAILED: {c.name}: {e}", file=sys.stderr, flush=True)
                    runs = [x for x in runs if x[0] is not c]
                    continue
                results.setdefault((c.name, n), []).append(rps)
            print(f"round {r + 1} of {args.rounds} done", flush=True)
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        if args.benchmark_out:
            write_results(args.benchmark_out, {}, {c.name: f"failed: {e}" for c in CONTENDERS},
                          clients)
        return 1 if args.smoke else 0
    finally:
        procs.stop_all()

    print()
    print(f"{'requests/s (median of ' + str(args.rounds) + ')':<28}" +
          "".join(f"{str(n) + ' clients':>14}" for n in clients))
    for c in CONTENDERS:
        if c.name in skipped:
            print(f"{c.name:<28}  skipped: {skipped[c.name]}")
            continue
        print(f"{c.name:<28}" + "".join(
            f"{statistics.median(results[(c.name, n)]):>14,.0f}" if (c.name, n) in results
            else f"{'-':>14}" for n in clients))
    if args.benchmark_out:
        write_results(args.benchmark_out, results, skipped, clients)
    if args.smoke:
        if broken:
            print(f"FAILED: {sorted(set(broken))}")
            return 1
        print(f"passed: {len(results)} runs of {len(CONTENDERS) - len(skipped)} contenders "
              f"answered with their pages" + (f"; skipped: {sorted(skipped)}" if skipped else ""))
    return 0


def write_results(path, results, skipped, clients):
    benchmarks = []
    for c in CONTENDERS:
        for n in clients:
            run_name = f"BM_{c.name}/{n}"
            if c.name in skipped or (c.name, n) not in results:
                # A contender that failed half-way shows its reason, not a partial result.
                benchmarks.append(dict(name=run_name, run_name=run_name, run_type="iteration",
                                       error_occurred=True,
                                       error_message=skipped.get(c.name, "did not run")))
                continue
            values = results[(c.name, n)]
            for kind, v in (("median", statistics.median(values)), ("min", min(values)),
                            ("max", max(values))):
                benchmarks.append(dict(name=f"{run_name}_{kind}", run_name=run_name,
                                       run_type="aggregate", aggregate_name=kind,
                                       repetitions=len(values), iterations=1,
                                       real_time=1e9 / v, cpu_time=1e9 / v, time_unit="ns",
                                       rps=v))
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"context": {"executable": "ztk_bench_web", "date": time.ctime()},
                   "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
