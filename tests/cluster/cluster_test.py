#!/usr/bin/env python3
"""make cluster under load: 50 three-screen conversations at once through nginx over three
ztk-fcgi nodes sharing one redis-server, one node killed (SIGKILL, with its workers) in the
middle of the run.

What must hold: the steps of a conversation are served by different nodes; every
conversation that never met the dying node finishes, and leaves neither a key in Redis nor
an open conversation on the host; one whose step was on the node when it died gets a page
all the same (the client sends the page again after nginx's 502, as a user would), either
the next screen or the gateway's error page.  A step the host had taken but the node had
not yet recorded comes back matching its record; the host refuses the repeated step, and
the node that got it aborts the conversation over a new connection and removes its key;
after the load one such step is also made on purpose.

After the run the reaper runs as docs/scaling.md tells an operator to (ztk-txr reap on one
node, with an age every leftover exceeds): it aborts the conversation of every key left,
such as a first screen the dying node had recorded but never answered (nobody holds its
page).  Then no key is left, and the only host conversations still open are first screens
the host opened whose reply died with the node: no node recorded them and no client got
their page, and since the host hands out a conversation's ID only in that reply and an
abort names the conversation by it, nothing can end them but the host's own time-out.
They are counted and reported, each checked to be such a first screen, and bounded by the
conversations whose first screen met the dying node.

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


def page_text(page, start):
    """The words of `page` from `start` on (all of it when absent), without markup."""
    at = page.find(start)
    return " ".join(re.sub(r"<[^>]+>", " ", page[max(at, 0):]).split())[:300]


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
        nodes, seen, outcome, met_failure, first_failed = [], [], "finished", False, False
        for n, screen in enumerate(screens):
            for attempt in range(6):
                # ZTKTERM comes with the Continue button where the page has no field of it.
                status, node, page = self.post({"ZTKTERM": "ZTKCONT", **hidden, **screen})
                if status in (200, 500) and "<html" in page.lower():
                    break
                met_failure = True  # a node that died under the step, or nginx's 502
                first_failed = first_failed or n == 0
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
                outcome = "error page at screen %d: %s" % (n + 1, page_text(page, "did not complete"))
                break
            hidden = hidden_fields(page)
            if hidden.get("ConvID"):
                seen.append(hidden["ConvID"])
            if n < 2 and not hidden.get("ConvID"):
                outcome = "ended early at screen %d" % (n + 1)
                break
        else:
            if "The conversation has ended." not in page:
                outcome = "no end page at screen 3: " + page_text(page, '<p class="error"')
        with self.lock:
            self.results.append({"nodes": nodes, "outcome": outcome, "failure": met_failure,
                                 "first_failed": first_failed, "ids": seen})


def redis_keys(port):
    out = subprocess.run(["redis-cli", "-p", str(port), "--raw", "KEYS", "ztkdata:*"],
                         capture_output=True, text=True, timeout=30)
    return [k[len("ztkdata:"):] for k in out.stdout.split() if k]


def repeated_step(run, redis_port):
    """A step the host took and no node recorded, made on purpose: screen 2 runs, its key is
    put back as it was before (what a node killed between the host's reply and its rewrite
    leaves), and the page of screen 1 comes again.  The host refuses the repeated screen;
    the node aborts the conversation and removes its key.  Returns what went wrong, or ""."""
    def cli(*args):
        return subprocess.run(["redis-cli", "-p", str(redis_port), "--raw"] + list(args),
                              capture_output=True, text=True, timeout=30).stdout
    hidden = {"ConvID": "ZTKINIT", "RUName": "ZTKINIT", "DateTime": "ZTKINIT",
              "Millisecs": "ZTKINIT", "LPageName": "ACCTL1", "ZTKTERM": "ZTKCONT"}
    status, _, page = run.post({**hidden, "ACCTNO": "10000001"})
    first = hidden_fields(page)
    conv = first.get("ConvID", "")
    if status != 200 or not conv:
        return "screen 1 gave no conversation (HTTP %d)" % status
    before = cli("GET", "ztkdata:" + conv)
    status, _, page = run.post({"ZTKTERM": "ZTKCONT", **first, "AMOUNT": "1.00"})
    if status != 200 or hidden_fields(page).get("ConvID") != conv:
        return "screen 2 did not continue the conversation (HTTP %d)" % status
    if cli("SET", "ztkdata:" + conv, before[:-1] if before.endswith("\n") else before,
           "KEEPTTL").strip() != "OK":
        return "the key of %s could not be put back" % conv
    status, _, page = run.post({"ZTKTERM": "ZTKCONT", **first, "AMOUNT": "1.00"})
    if "ROVA returned error : MIDNAME" not in page:
        return "the repeated screen 2 gave no refusal: " + page_text(page, '<main')
    if cli("EXISTS", "ztkdata:" + conv).strip() != "0":
        return "the key of %s is left after the refused repeated step" % conv
    return ""


def reap(build, cluster_dir):
    """ztk-txr reap on node1 as an operator runs it (docs/scaling.md), with an age limit that
    every leftover exceeds: the run is over, and its last step is more than a second old."""
    time.sleep(1.1)
    env = dict(os.environ, ZTK_REGISTRY=os.path.join(cluster_dir, "node1", "registry"))
    out = subprocess.run([os.path.join(build, "tools", "txr", "ztk-txr"), "reap",
                          "--older-than", "1s"], env=env, capture_output=True, text=True,
                         timeout=300)
    return out.returncode, out.stdout + out.stderr


def open_host_conversations(log):
    """The conversations the host still holds by its log: started, and neither ended by their
    last screen nor aborted.  {conversation ID: (its state name, whether any request came
    for it after the first)}."""
    started, later, ended, asked = {}, set(), set(), {}
    for line in log.splitlines():
        m = re.match(r"\S+ \[(c\d+)\] (\S+) (.*)$", line)
        if not m:
            continue
        conn, event, text = m.groups()
        cid = re.search(r"convid=([0-9a-f]{32})", text)
        if event == "REQ" and " mid=" in text:
            asked[conn] = cid.group(1) if cid else None
            if cid:
                later.add(cid.group(1))
        elif event == "REP" and "(conversation started)" in text:
            started[cid.group(1)] = re.search(r" name=(\S+)", text).group(1)
        elif event == "REP" and "conversation ended)" in text and asked.get(conn):
            ended.add(asked[conn])
        elif event == "EXIT-ABORT" and cid:
            ended.add(cid.group(1))
    return {c: (name, c in later) for c, name in started.items() if c not in ended}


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
        seen_untouched = {i for r in untouched for i in r["ids"]}
        seen = {i for r in results for i in r["ids"]}
        orphans = [k for k in keys if k not in seen]
        print("keys left by the run: %d (of first screens answered by no node: %d)" %
              (len(keys), len(orphans)))
        left_by_untouched = sorted(k for k in keys if k in seen_untouched)
        if left_by_untouched:
            failures.append("keys of conversations that never met the dead node: %s" %
                            left_by_untouched)
        wrong = repeated_step(run, redis_port)
        print("a step the host took and no node recorded, sent again: " + (wrong or "refused, "
              "aborted, its key removed"))
        if wrong:
            failures.append(wrong)
        status, lines = reap(build, cluster_dir)
        print("reaper: " + (lines.strip().splitlines() or ["(no output)"])[-1])
        if status != 0:
            failures.append("the reaper failed (status %d): %s" % (status, lines.strip()))
        keys = redis_keys(redis_port)
        print("keys left after the reaper: %d" % len(keys))
        if keys:
            failures.append("keys left after the reaper: %s" % sorted(keys))
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=60)

    log = open(os.path.join(cluster_dir, "hostsim.log")).read()
    stop = re.findall(r"\] STOP .*open-conversations=(\d+)", log)
    left = open_host_conversations(log)
    first_met = sum(1 for r in results if r["first_failed"])
    if not stop:
        failures.append("the host simulator wrote no STOP line")
    else:
        open_convs = int(stop[-1])
        print("open host conversations at the end: %d (first screens whose reply died with "
              "the node; first screens that met it: %d)" % (open_convs, first_met))
        if open_convs != len(left):
            failures.append("the host holds %d conversations, its log shows %d open" %
                            (open_convs, len(left)))
        for cid, (name, continued) in sorted(left.items()):
            if continued or name in seen:
                failures.append("host conversation %s (%s) is open, but a client %s" %
                                (name, cid, "continued it" if continued else "got its page"))
        if open_convs > first_met:
            failures.append("%d host conversations open, %d first screens met the dead node" %
                            (open_convs, first_met))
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
