#!/usr/bin/env python3
"""Prints the one table of ratios of `make bench`.

    bench/table.py ROWS RESULTS_DIR

RESULTS_DIR holds one Google Benchmark JSON file per benchmark program, named after the
program without its "ztk_bench_" prefix (ztk_bench_conv writes conv.json).  ROWS (normally
bench/ratios.txt) defines the rows; see that file for the format.  Both operands of a row
come from the same program's file, so every pair is measured side by side in one run.

Exits 1 when a row names a program, benchmark or field that the results lack.  A benchmark
that skipped itself (say, a tool it needs is missing) shows "skipped" and its reason, and a
missed goal shows "NO"; neither fails (the machine may be noisy).
"""
import json
import os
import re
import statistics
import sys

# Time fields are reported in nanoseconds whatever unit the program chose.
TIME_FIELDS = ("real_time", "cpu_time")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Run options that Google Benchmark appends to a run's name; a row names the benchmark
# without them.
RUN_OPTIONS = re.compile(r"/(repeats|min_time|min_warmup_time|iterations|threads):[^/]*"
                         r"|/(real_time|process_time|manual_time)(?=/|$)")


def bare_name(run):
    return RUN_OPTIONS.sub("", run.get("run_name", run.get("name", "")))


class Skipped(Exception):
    """The benchmark ran but skipped itself (its reason): shown, not a failure."""


class Results:
    def __init__(self, directory):
        self.directory = directory
        self.programs = {}

    def program(self, name):
        if name not in self.programs:
            path = os.path.join(self.directory, name + ".json")
            try:
                with open(path, encoding="utf-8") as f:
                    self.programs[name] = json.load(f).get("benchmarks", [])
            except OSError as e:
                raise LookupError(f"no results of program {name!r} ({e.strerror}: {path})")
            except ValueError as e:  # a program that died while writing its file
                raise LookupError(f"unreadable results of program {name!r} ({path}: {e})")
        return self.programs[name]

    def value(self, operand):
        """The median of `program:benchmark[@field]`, field real_time unless given."""
        program, sep, rest = operand.partition(":")
        if not sep:
            raise LookupError(f"operand {operand!r} is not program:benchmark[@field]")
        benchmark, _, field = rest.partition("@")
        field = field or "real_time"
        named = [r for r in self.program(program) if bare_name(r) == benchmark]
        if not named:
            raise LookupError(f"{program}: no benchmark {benchmark!r}")
        runs = [r for r in named if not r.get("error_occurred")]
        if not runs:
            raise Skipped(named[0].get("error_message", "skipped"))
        medians = [r for r in runs
                   if r.get("run_type") == "aggregate" and r.get("aggregate_name") == "median"]
        chosen = medians or [r for r in runs if r.get("run_type", "iteration") == "iteration"]
        values = []
        for r in chosen:
            if field not in r:
                raise LookupError(f"{program}: {benchmark!r} has no field {field!r}")
            v = float(r[field])
            if field in TIME_FIELDS:
                v *= UNIT_NS[r.get("time_unit", "ns")]
            values.append(v)
        return statistics.median(values)


def parse_rows(path):
    """Yields ("section", title) and ("row", label, a, op, b, goal, line number)."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                yield ("section", line[1:-1].strip())
                continue
            fields = [p.strip() for p in line.split("|")]
            if len(fields) != 3:
                raise ValueError(f"{path}:{number}: want 'label | A op B | goal'")
            label, formula, goal = fields
            words = formula.split()
            if len(words) == 1:
                words += ["", ""]
            elif len(words) != 3 or words[1] not in ("/", "-"):
                raise ValueError(f"{path}:{number}: formula {formula!r} is not A, A / B or A - B")
            if goal:
                g = goal.split()
                if len(g) != 2 or g[0] not in (">=", "<="):
                    raise ValueError(f"{path}:{number}: goal {goal!r} is not '>= N' or '<= N'")
                float(g[1])
            yield ("row", label, words[0], words[1], words[2], goal, number)


def met(value, goal):
    if not goal:
        return ""
    op, limit = goal.split()
    ok = value >= float(limit) if op == ">=" else value <= float(limit)
    return "yes" if ok else "NO"


def is_time(operand):
    return operand.partition("@")[2] in ("",) + TIME_FIELDS


def shown(value, op, a):
    """The row's value as printed and as its goal is read (a lone time in microseconds)."""
    if op == "/":
        return value, f"{value:.2f}x"
    if op == "" and is_time(a):
        return value / 1e3, f"{value / 1e3:,.1f} us"
    return value, f"{value:,.0f}"


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    results = Results(argv[2])
    lines = []  # (label, value, goal, met) or a section title
    failures = []
    for item in parse_rows(argv[1]):
        if item[0] == "section":
            lines.append(item[1])
            continue
        _, label, a, op, b, goal, number = item
        try:
            va = results.value(a)
            vb = results.value(b) if op else 0.0
            if op == "/" and vb == 0:
                raise LookupError(f"{b} is 0")
            value = va / vb if op == "/" else va - vb
            value, text = shown(value, op, a)
            lines.append((label, text, goal, met(value, goal)))
        except LookupError as e:
            failures.append(f"{argv[1]}:{number}: {e}")
            lines.append((label, "n/a", goal, ""))
        except Skipped as e:
            lines.append((label, "skipped", goal, str(e)))
    width = max([len(l[0]) for l in lines if isinstance(l, tuple)] + [5])
    header = f"{'ratio':<{width}}  {'value':>12}  {'goal':>8}  met"
    print()
    print(header)
    print("-" * len(header))
    for l in lines:
        if isinstance(l, str):
            print(f"[{l}]")
        else:
            print(f"{l[0]:<{width}}  {l[1]:>12}  {l[2]:>8}  {l[3]}")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
