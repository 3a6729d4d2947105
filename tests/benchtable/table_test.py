#!/usr/bin/env python3
"""Checks bench/table.py on hand-made results; then that every row of the real rows file
parses.

    table_test.py TABLE_PY ROWS_FILE"""
import json
import os
import subprocess
import sys
import tempfile

table_py, rows_file = sys.argv[1], sys.argv[2]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def run(rows, programs):
    with tempfile.TemporaryDirectory() as d:
        for name, benchmarks in programs.items():
            with open(os.path.join(d, name + ".json"), "w") as f:
                json.dump({"context": {}, "benchmarks": benchmarks}, f)
        with open(os.path.join(d, "rows.txt"), "w") as f:
            f.write(rows)
        p = subprocess.run([sys.executable, table_py, os.path.join(d, "rows.txt"), d],
                           capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


def aggregate(run_name, kind, time, unit="ns", **counters):
    return dict(name=f"{run_name}_{kind}", run_name=run_name, run_type="aggregate",
                aggregate_name=kind, real_time=time, cpu_time=time, time_unit=unit, **counters)


def iteration(name, time, unit="ns", **counters):
    return dict(name=name, run_name=name, run_type="iteration", real_time=time, cpu_time=time,
                time_unit=unit, **counters)


# Medians (not means) of repeated runs, names without the run options, time units folded
# to nanoseconds, counters, differences, lone values and goals.
programs = {
    "a": [aggregate("BM_x/8/repeats:3", "mean", 999.0),
          aggregate("BM_x/8/repeats:3", "median", 40.0),
          aggregate("BM_y/8/repeats:3", "median", 0.2, unit="us"),
          iteration("BM_open", 12.5, unit="us"),
          iteration("BM_rss", 1.0, peak_kib=5000.0),
          iteration("BM_rss_floor", 1.0, peak_kib=1000.0)],
}
rows = """[Speed]
y over x | a:BM_y/8 / a:BM_x/8 | >= 4
x over y | a:BM_x/8 / a:BM_y/8 | <= 1
open | a:BM_open | <= 10
memory | a:BM_rss@peak_kib - a:BM_rss_floor@peak_kib | <= 4096
"""
rc, out, err = run(rows, programs)
check("exit code", rc, 0)
want = {
    "y over x": "5.00x yes",
    "x over y": "0.20x yes",
    "open": "12.5 us NO",
    "memory": "4,000 yes",
}
for label, tail in want.items():
    row = next((l for l in out.splitlines() if l.startswith(label + " ")), "")
    words = row.split()
    got = " ".join([w for w in words if w in tail.split()])
    check(f"row {label!r} in {row!r}", got, tail)

# A benchmark that skipped itself is shown with its reason and fails nothing.
skipped = dict(iteration("BM_x/8", 0.0), error_occurred=True, error_message="no valgrind")
rc, out, err = run("x | a:BM_x/8 / a:BM_open |\n", {"a": [skipped, iteration("BM_open", 1.0)]})
check("skipped exit code", rc, 0)
check("skipped reason shown", "skipped" in out and "no valgrind" in out, True)

# A row whose benchmark is missing is shown as n/a and fails the run, naming the line.
rc, out, err = run("x | a:BM_missing / a:BM_x/8 |\n", programs)
check("missing benchmark exit code", rc, 1)
check("missing benchmark named", "rows.txt:1" in err and "BM_missing" in err, True)

# A results file cut short (its program died while writing it) is reported, not a crash.
with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "a.json"), "w") as f:
        f.write('{"benchmarks": [{"name": ')
    with open(os.path.join(d, "rows.txt"), "w") as f:
        f.write("x | a:BM_x |\n")
    p = subprocess.run([sys.executable, table_py, os.path.join(d, "rows.txt"), d],
                       capture_output=True, text=True)
    check("cut results exit code", p.returncode, 1)
    check("cut results named", "unreadable results of program 'a'" in p.stderr, True)

# Every row of the real rows file is well formed.
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(table_py)))
import table  # noqa: E402  (bench/table.py)
try:
    rows = [r for r in table.parse_rows(rows_file) if r[0] == "row"]
    check("rows in the real file", len(rows) > 0, True)
except ValueError as e:
    failures.append(str(e))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
