#!/usr/bin/env python3
"""Runs the commands of docs/deployment.md for one web server, as a reader would, and checks
that the configuration files the page shows are the samples under samples/deploy/.

    deploy_test.py BUILD_DIR SOURCE_DIR WORK_DIR SERVER

Each ```sh block of the page begins with a comment line naming it ("# set-up", "# nginx",
...).  The test runs the block "set-up" and then the block SERVER in one bash, in a copy of
the paths the page uses: /srv/ztk becomes a folder under WORK_DIR and the ports 8080 (web),
9000 (FastCGI) and 4711 (simulator) become free ones, in the commands and in the samples
alike.  The block's output must hold the input form and the inquiry's page.  Every process
the blocks start is stopped at the end (they share one process group).  Exit 77 (skipped,
with the reason) when the server, curl or the gateway the block needs is missing.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

SKIP = 77
build, source, work = (os.path.abspath(a) for a in sys.argv[1:4])
server = sys.argv[4]
page_path = os.path.join(source, "docs/deployment.md")
failures = []


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def fail(why):
    print(f"FAILED: {why}")
    sys.exit(1)


def find_program(name):
    return shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/usr/local/sbin/{name}") if os.access(p, os.X_OK)), None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


with open(page_path, encoding="utf-8") as f:
    page = f.read()
blocks = re.findall(r"^```(\w*)\n(.*?)^```$", page, re.S | re.M)

# Every configuration the page shows in full is the sample file, byte for byte.
shown = 0
for lang, body in blocks:
    m = re.match(r"# (samples/deploy/[\w.-]+)\n", body)
    if lang != "sh" and m:
        shown += 1
        with open(os.path.join(source, m.group(1)), encoding="utf-8") as f:
            sample = f.read()
        if body[m.end():] != sample:
            failures.append(f"the page's copy of {m.group(1)} differs from the file")
if shown == 0:
    failures.append("the page shows no sample configuration")

commands = {}
for lang, body in blocks:
    if lang == "sh":
        first = body.splitlines()[0]
        m = re.match(r"# ([\w-]+)$", first)
        if not m:
            fail(f"a sh block of the page does not begin with its name: {first!r}")
        commands[m.group(1)] = body
for name in ("set-up", server):
    if name not in commands:
        fail(f"the page has no sh block '# {name}'")

program = {"nginx": "nginx", "apache2": "apache2", "lighttpd": "lighttpd",
           "lighttpd-cgi": "lighttpd", "apache2-cgi": "apache2"}[server]
if not find_program(program):
    skip(f"{program} is not installed (Debian package {program})")
if not shutil.which("curl"):
    skip("curl is not installed (Debian package curl)")
fcgi = os.path.join(build, "samples/fcgi/ztk-fcgi")
if not server.endswith("-cgi") and not os.access(fcgi, os.X_OK):
    skip("ztk-fcgi is not built")

# The tree the commands run in: the source tree's folders the page names, with the
# samples rewritten to this run's paths and ports, and the build folder.
shutil.rmtree(work, ignore_errors=True)
tree = os.path.join(work, "tree")
os.makedirs(os.path.join(tree, "samples/deploy"))
os.makedirs(os.path.join(tree, "build"))
for d in os.listdir(os.path.join(source, "samples")):
    if d != "deploy":
        os.symlink(os.path.join(source, "samples", d), os.path.join(tree, "samples", d))
for d in ("tables", "tools", "docs"):
    os.symlink(os.path.join(source, d), os.path.join(tree, d))
os.symlink(build, os.path.join(tree, "build/plain"))
srv = os.path.join(work, "srv")
os.makedirs(srv)
ports = {"8080": free_port(), "9000": free_port(), "4711": free_port()}


def localise(text):
    text = text.replace("/srv/ztk", os.path.join(srv, "ztk"))
    for fixed, port in ports.items():
        text = re.sub(rf"(?<!\d){fixed}(?!\d)", str(port), text)
    return text


for name in os.listdir(os.path.join(source, "samples/deploy")):
    with open(os.path.join(source, "samples/deploy", name), encoding="utf-8") as f:
        sample = f.read()
    with open(os.path.join(tree, "samples/deploy", name), "w", encoding="utf-8") as f:
        f.write(localise(sample))

script = "set -e\n" + localise(commands["set-up"]) + localise(commands[server])
env = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
# The output goes to a file: the servers the blocks leave running keep it open.
output = os.path.join(work, "output.txt")
with open(output, "wb") as f:
    proc = subprocess.Popen(["bash", "-c", script], cwd=tree, env=env, stdout=f,
                            stderr=subprocess.STDOUT, start_new_session=True)
try:
    proc.wait(timeout=240)
except subprocess.TimeoutExpired:
    failures.append("the commands did not end within 240 s")
finally:
    # Everything the blocks left running shares the shell's process group.
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    proc.wait()
with open(output, encoding="latin-1") as f:
    out = f.read()
logs = ""
for root, _, files in os.walk(os.path.join(srv, "ztk/log")):
    for n in files:
        with open(os.path.join(root, n), encoding="latin-1") as f:
            logs += f"--- {n}:\n{f.read()}\n"

if proc.returncode not in (0, -signal.SIGTERM):
    failures.append(f"the commands ended with {proc.returncode}")
for what, text in (("the input form", '<FORM'), ("the inquiry's page", "HEX BOLT M8 X 40")):
    if text.lower() not in out.lower():
        failures.append(f"the output lacks {what} ({text!r})")
# The static form carries the gateway's header lines too (the inquiry's answer has its own).
if out.count("X-Content-Type-Options: nosniff") < 1:
    failures.append("the input form came without the header lines of the gateway's answers")
# A block that asks for a configuration file must see it refused.
if re.search(r"a configuration file: (?!403|404)", out):
    failures.append("a configuration file was served")
if failures:
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"--- the commands:\n{script}\n--- their output:\n{out}\n{logs}")
    sys.exit(1)
print(f"passed: docs/deployment.md for {server} served the form and the inquiry")
