#!/usr/bin/env python3
"""Checks bench/table.py on hand-made results, alone and two builds compared over rounds;
then that every row of the real rows file parses.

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


# Two builds compared (tools/bench-compare.sh): each side's rows from its own file, the
# median over the rounds of each round's value, the change, WORSE past 10% in the row's
# own direction, a dash for a row one build lacks, rows that neither build ran left out.
before_rows = """[Speed]
ratio | a:BM_y / a:BM_x | >= 1
lone time | a:BM_t |
gone | a:BM_old |
[Throughput]
rps | w:BM_web@rps | higher
"""
after_rows = """[Speed]
ratio | a:BM_y / a:BM_x | >= 1
lone time | a:BM_t |
new | a:BM_new / a:BM_x |
skips | a:BM_skip |
other program | z:BM_z |
[Throughput]
rps | w:BM_web@rps | higher
"""


def results_of(y, t, rps, extra=()):
    return {"a": [iteration("BM_x", 10.0), iteration("BM_y", y), iteration("BM_t", t, unit="us"),
                  *extra],
            "w": [iteration("BM_web", 0.0, rps=rps)]}


# Before: ratio 2.0 2.0 9.0 (median 2.00x), time 10 us; rps 1000.  After: ratio 1.7 (-15%,
# worse as it wants >= 1), time 10.5 us (+5%, within), rps 800 (-20%, worse: higher wanted).
before_runs = [results_of(20.0, 10.0, 1000.0, [iteration("BM_old", 1000.0)]),
               results_of(20.0, 10.0, 1000.0, [iteration("BM_old", 1000.0)]),
               results_of(90.0, 10.0, 1000.0, [iteration("BM_old", 1000.0)])]
after_extra = [iteration("BM_new", 30.0),
               dict(iteration("BM_skip", 0.0), error_occurred=True, error_message="no wrk")]
after_runs = [results_of(17.0, 10.5, 800.0, after_extra),
              results_of(16.0, 10.5, 800.0, after_extra),
              results_of(18.0, 10.5, 800.0, after_extra)]


def compare(before_rows, before_runs, after_rows, after_runs):
    with tempfile.TemporaryDirectory() as d:
        args = []
        for side, rows, runs in (("before", before_rows, before_runs),
                                 ("after", after_rows, after_runs)):
            for n, programs in enumerate(runs, 1):
                folder = os.path.join(d, side, f"round-{n}")
                os.makedirs(folder)
                for name, benchmarks in programs.items():
                    with open(os.path.join(folder, name + ".json"), "w") as f:
                        json.dump({"context": {}, "benchmarks": benchmarks}, f)
            with open(os.path.join(d, side, "ratios.txt"), "w") as f:
                f.write(rows)
            args += [os.path.join(d, side, "ratios.txt"), os.path.join(d, side)]
        p = subprocess.run([sys.executable, table_py, "--compare"] + args,
                           capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


def cells(out, label):
    """The cells of a row after its label, split on runs of two or more spaces."""
    row = next((l for l in out.splitlines() if l.startswith(label + "  ")), None)
    if row is None:
        return None
    return [c.strip() for c in row[len(label):].strip().split("  ") if c.strip()]


rc, out, err = compare(before_rows, before_runs, after_rows, after_runs)
check("compare exit code", rc, 0)
check("compare stderr", err, "")
dash = "\u2014"
want = {
    "ratio": ["2.00x", "1.70x", "-15.0%", "350%", "WORSE"],
    "lone time": ["10.0 us", "10.5 us", "+5.0%", "0%"],
    "new": [dash, "3.00x", "0%"],
    "skips": [dash, "skipped"],
    "gone": ["1.0 us", dash, "0%"],
    "rps": ["1,000", "800", "-20.0%", "0%", "WORSE"],
}
for label, row in want.items():
    got = cells(out, label)
    check(f"compared row {label!r}", got, row)
check("row of a program neither build ran left out", cells(out, "other program"), None)
check("gone row under its section", "[Speed (rows gone)]" in out, True)
check("summary", "2 rows worse by more than 10%" in out, True)
# The rows of the build after come in its order, the gone ones after them.
order = [l.split("  ")[0] for l in out.splitlines() if l.split("  ")[0] in want]
check("row order", order, ["ratio", "lone time", "new", "skips", "rps", "gone"])

# A lower-is-better row that got faster, and one that got slower by exactly 10%: no mark.
rows = "faster | a:BM_t |\nslower | w:BM_web@rps | <= 2000\n"
rc, out, err = compare(rows, [results_of(1.0, 20.0, 1000.0)], rows, [results_of(1.0, 10.0, 1100.0)])
check("faster", cells(out, "faster"), ["20.0 us", "10.0 us", "-50.0%"])
check("slower by 10%", cells(out, "slower"), ["1,000", "1,100", "+10.0%"])

# Unreadable results of one round are named and fail the run; the other rounds still count.
broken = [results_of(20.0, 10.0, 1000.0), {"a": [iteration("BM_x", 10.0), iteration("BM_y", 40.0)],
                                           "w": [iteration("BM_web", 0.0)]}]
rc, out, err = compare(after_rows, broken, after_rows, after_runs)
check("missing field exit code", rc, 1)
check("missing field named", "has no field 'rps'" in err and "round-2" in err, True)
check("missing field's other round", cells(out, "rps")[0], "1,000")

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
