#!/usr/bin/env python3
"""make cluster under load: 50 three-screen conversations at once through nginx over three
ztk-fcgi nodes sharing one redis-server, one node killed (SIGKILL, with its workers) in the
middle of the run.

What must hold: the steps of a conversation are served by different nodes; every
conversation that never met the dying node finishes, and leaves neither a key in Redis nor
an open conversation on the host; one whose step was on the node when it died gets a page
all the same (the client sends the page again after nginx's 502, as a user would), either
the next screen or the gateway's error page.  Such a conversation may leave one key and one
open host conversation: a first screen the node had recorded but never answered (nobody
holds its page), a first screen the host had opened but the node not yet recorded, or a
step the host had taken but the node not yet recorded, whose repetition the host refuses.
Those end with their time to live in Redis and on the host, or by the reaper; their counts
are reported, and bounded by the conversations that met the dying node.

usage: cluster_test.py BUILD_DIR SOURCE_DIR WORK_DIR      (exit 77: skipped)
"""
import html
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

CONVERSATIONS = 50
SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hidden_fields(page):
    return {m.group(1): html.unescape(m.group(2)) for m in
            re.finditer(r'<input type="hidden" name="([^"]+)" value="([^"]*)">', page)}


class Run:
    def __init__(self, url, kill_after, kill):
        self.url = url
        self.kill_after = kill_after
        self.kill = kill
        self.lock = threading.Lock()
        self.steps_done = 0
        self.killed = threading.Event()
        self.results = []

    def post(self, fields):
        data = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request(self.url + "/cgi-bin/acctcnv", data=data)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers.get("X-Ztk-Node", ""), r.read().decode("latin-1")
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("X-Ztk-Node", ""), e.read().decode("latin-1")
        except (urllib.error.URLError, ConnectionError, socket.timeout) as e:
            return 0, "", str(e)

    def conversation(self, i):
        hidden = {"ConvID": "ZTKINIT", "RUName": "ZTKINIT", "DateTime": "ZTKINIT",
                  "Millisecs": "ZTKINIT", "LPageName": "ACCTL1", "ZTKTERM": "ZTKCONT"}
        screens = [{"ACCTNO": "10000001"}, {"AMOUNT": "%d.00" % (i + 1)}, {"CONFIRM": "Y"}]
        nodes, seen, outcome, met_failure = [], [], "finished", False
        for n, screen in enumerate(screens):
            for attempt in range(6):
                # ZTKTERM comes with the Continue button where the page has no field of it.
                status, node, page = self.post({"ZTKTERM": "ZTKCONT", **hidden, **screen})
                if status in (200, 500) and "<html" in page.lower():
                    break
                met_failure = True  # a node that died under the step, or nginx's 502
                time.sleep(0.05 * (attempt + 1))
            with self.lock:
                self.steps_done += 1
                # The middle of the run: the node goes while the other steps are under way.
                if self.steps_done == self.kill_after:
                    self.kill()
                    self.killed.set()
            if status not in (200, 500) or "<html" not in page.lower():
                outcome = "lost (HTTP %d)" % status
                break
            nodes.append(node)
            if "The host transaction did not complete." in page:
                text = re.sub(r"<[^>]+>", " ", page[page.find("did not complete"):])
                outcome = "error page at screen %d: %s" % (n + 1, " ".join(text.split())[:300])
                break
            hidden = hidden_fields(page)
            if hidden.get("ConvID"):
                seen.append(hidden["ConvID"])
            if n < 2 and not hidden.get("ConvID"):
                outcome = "ended early at screen %d" % (n + 1)
                break
        else:
            if "The conversation has ended." not in page:
                outcome = "no end page"
        with self.lock:
            self.results.append({"nodes": nodes, "outcome": outcome, "failure": met_failure,
                                 "ids": seen})


def redis_keys(port):
    out = subprocess.run(["redis-cli", "-p", str(port), "--raw", "KEYS", "ztkdata:*"],
                         capture_output=True, text=True, timeout=30)
    return [k[len("ztkdata:"):] for k in out.stdout.split() if k]


def main():
    build, source, work = sys.argv[1:4]
    for tool in ("nginx", "redis-server", "redis-cli"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin"]):
            skip(tool + " is not installed")
    port = free_port()
    cluster_dir = os.path.join(work, "cluster")
    env = dict(os.environ, PORT=str(port))
    script = os.path.join(source, "samples", "cluster", "run-cluster.sh")
    proc = subprocess.Popen(["bash", script, build, source, cluster_dir], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    url = None
    banner = []
    for line in proc.stdout:
        banner.append(line)
        m = re.match(r"\s+(http://127\.0\.0\.1:\d+)/\s*$", line)
        if m:
            url = m.group(1)
            break
    if url is None:
        print("".join(banner))
        print("FAIL: make cluster printed no URL")
        return 1
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    redis_port = int(re.search(r"redis-server on 127\.0\.0\.1:(\d+)", "".join(banner)).group(1))

    failures = []
    try:
        with open(os.path.join(cluster_dir, "node2.pid")) as f:
            node2 = int(f.read())
        run = Run(url, CONVERSATIONS, lambda: os.killpg(node2, signal.SIGKILL))
        threads = [threading.Thread(target=run.conversation, args=(i,))
                   for i in range(CONVERSATIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        killed_at = run.kill_after if run.killed.is_set() else None
        if killed_at is None:
            failures.append("the node was never killed")

        results = run.results
        finished = [r for r in results if r["outcome"] == "finished"]
        moved = sum(1 for r in results
                    if any(a != b for a, b in zip(r["nodes"], r["nodes"][1:])))
        untouched = [r for r in results if not r["failure"]]
        print("conversations: %d, finished: %d, steps served by another node than the step "
              "before in %d of them; node2 killed after %d steps" %
              (len(results), len(finished), moved, killed_at))
        print("conversations with a step that met the dying node (retried): %d" %
              (len(results) - len(untouched)))
        for r in results:
            if r["outcome"] != "finished":
                print("  %s (nodes %s)" % (r["outcome"], " ".join(r["nodes"])))
        if len(results) != CONVERSATIONS:
            failures.append("only %d conversations ran" % len(results))
        if moved == 0:
            failures.append("no conversation had consecutive steps on different nodes")
        for r in untouched:
            if r["outcome"] != "finished":
                failures.append("a conversation that never met the dead node: " + r["outcome"])
        for r in results:
            if r["outcome"].startswith("lost"):
                failures.append("a step that never got a page after retries: " + r["outcome"])

        keys = redis_keys(redis_port)
        met = [r for r in results if r["failure"]]
        seen_untouched = {i for r in untouched for i in r["ids"]}
        seen = {i for r in results for i in r["ids"]}
        orphans = [k for k in keys if k not in seen]
        print("keys left: %d (of first screens answered by no node: %d)" % (len(keys), len(orphans)))
        left_by_untouched = sorted(k for k in keys if k in seen_untouched)
        if left_by_untouched:
            failures.append("keys of conversations that never met the dead node: %s" %
                            left_by_untouched)
        if len(keys) > len(met):
            failures.append("%d keys left by %d conversations that met the dead node" %
                            (len(keys), len(met)))
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=60)

    log = open(os.path.join(cluster_dir, "hostsim.log")).read()
    stop = re.findall(r"\] STOP .*open-conversations=(\d+)", log)
    if not stop:
        failures.append("the host simulator wrote no STOP line")
    else:
        open_convs = int(stop[-1])
        print("open host conversations at the end: %d" % open_convs)
        if open_convs > len(met):
            failures.append("%d host conversations open, %d conversations met the dead node" %
                            (open_convs, len(met)))
    node_lines = 0
    for n in (1, 2, 3):
        path = os.path.join(cluster_dir, "node%d" % n, "log", "ztk-fcgi.log")
        lines = [l for l in open(path) if " conv=" in l]
        node_lines += len(lines)
        if any(" node=node%d " % n not in l for l in lines):
            failures.append("node%d's log has a step line without its name" % n)
    print("step lines in the nodes' logs: %d" % node_lines)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
