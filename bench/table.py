#!/usr/bin/env python3
"""Prints the one table of ratios of `make bench`, or two builds' tables side by side.

    bench/table.py ROWS RESULTS_DIR
    bench/table.py --compare BEFORE_ROWS BEFORE_ROUNDS AFTER_ROWS AFTER_ROUNDS

RESULTS_DIR holds one Google Benchmark JSON file per benchmark program, named after the
program without its "ztk_bench_" prefix (ztk_bench_conv writes conv.json).  ROWS (normally
bench/ratios.txt) defines the rows; see that file for the format.  Both operands of a row
come from the same program's file, so every pair is measured side by side in one run.

Exits 1 when a row names a program, benchmark or field that the results lack.  A benchmark
that skipped itself (say, a tool it needs is missing) shows "skipped" and its reason, and a
missed goal shows "NO"; neither fails (the machine may be noisy).

--compare (tools/bench-compare.sh) reads two builds' results: each ROUNDS folder holds one
RESULTS_DIR per round, and each build's rows come from its own ROWS file.  A row (named by
its label) shows its median over the rounds before and after, the change in percent, the
spread of its rounds (largest minus smallest over the median, the noisier build's) and
"WORSE" where it got worse by more than 10% (which way is worse comes from the row's goal,
or its "higher" or "lower"; a row with neither is better when lower).  A row that a build
lacks (its program or benchmark is not there) shows "—" on that side; rows that neither
build ran are left out.  Exits 1 only when results are unreadable or lack a field.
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


class Missing(LookupError):
    """The results have no such program or benchmark (a build that lacks it)."""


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
            except FileNotFoundError as e:
                raise Missing(f"no results of program {name!r} ({e.strerror}: {path})")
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
            raise Missing(f"{program}: no benchmark {benchmark!r}")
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
            if goal and goal not in DIRECTIONS:
                g = goal.split()
                if len(g) != 2 or g[0] not in (">=", "<="):
                    raise ValueError(f"{path}:{number}: goal {goal!r} is not '>= N', '<= N', "
                                     "'higher' or 'lower'")
                float(g[1])
            yield ("row", label, words[0], words[1], words[2], goal, number)


# A goal without a figure: only which way the row gets better (for --compare).
DIRECTIONS = ("higher", "lower")


def higher_is_better(goal):
    return goal == "higher" or goal.startswith(">=")


def met(value, goal):
    if not goal or goal in DIRECTIONS:
        return ""
    op, limit = goal.split()
    ok = value >= float(limit) if op == ">=" else value <= float(limit)
    return "yes" if ok else "NO"


def is_time(operand):
    return operand.partition("@")[2] in ("",) + TIME_FIELDS


def shown(value, op, a):
    """The row's value as printed and as its goal is read (a lone time in microseconds)."""
    if op == "" and is_time(a):
        value /= 1e3
    return value, text_of(value, op, a)


def text_of(value, op, a):
    """The text of a value that shown() scaled."""
    if op == "/":
        return f"{value:.2f}x"
    if op == "" and is_time(a):
        return f"{value:,.1f} us"
    return f"{value:,.0f}"


def row_value(results, a, op, b):
    """The row's value and its text, from one run's results."""
    va = results.value(a)
    vb = results.value(b) if op else 0.0
    if op == "/" and vb == 0:
        raise LookupError(f"{b} is 0")
    return shown(va / vb if op == "/" else va - vb, op, a)


def print_table(header, lines, widths):
    """Lines are section titles (str) or tuples of cells: the label left, the rest right."""
    width = max([len(l[0]) for l in lines if isinstance(l, tuple)] + [len(header[0])])
    head = "  ".join([f"{header[0]:<{width}}"] + [f"{h:>{w}}" for h, w in zip(header[1:], widths)])
    print()
    print(head.rstrip())
    print("-" * len(head.rstrip()))
    for l in lines:
        if isinstance(l, str):
            print(f"[{l}]")
        else:
            cells = [f"{l[0]:<{width}}"] + [f"{c:>{w}}" for c, w in zip(l[1:], widths)]
            print("  ".join(cells).rstrip())


def table(rows_file, results_dir):
    results = Results(results_dir)
    lines = []  # (label, value, goal, met) or a section title
    failures = []
    for item in parse_rows(rows_file):
        if item[0] == "section":
            lines.append(item[1])
            continue
        _, label, a, op, b, goal, number = item
        shown_goal = "" if goal in DIRECTIONS else goal
        try:
            value, text = row_value(results, a, op, b)
            lines.append((label, text, shown_goal, met(value, goal)))
        except LookupError as e:
            failures.append(f"{rows_file}:{number}: {e}")
            lines.append((label, "n/a", shown_goal, ""))
        except Skipped as e:
            lines.append((label, "skipped", shown_goal, str(e)))
    print_table(("ratio", "value", "goal", "met"), lines, (12, 8, 0))
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


# ---- two builds side by side (tools/bench-compare.sh) ----

WORSE_PERCENT = 10.0
ABSENT = "\u2014"  # the build has no such row


class Side:
    """One build's value of one row over its rounds."""

    def __init__(self, row, rounds, rows_file, failures):
        self.values, self.text, self.skipped = [], ABSENT, None
        if row is None:
            return
        _, label, a, op, b, goal, number = row
        for results in rounds:
            try:
                self.values.append(row_value(results, a, op, b)[0])
            except Skipped as e:
                self.skipped = str(e)
            except Missing:
                pass
            except LookupError as e:
                failures.append(f"{rows_file}:{number}: {results.directory}: {e}")
        if self.values:
            self.median = statistics.median(self.values)
            self.text = text_of(self.median, op, a)
        elif self.skipped is not None:
            self.text = "skipped"

    def spread(self):
        if len(self.values) < 2 or self.median == 0:
            return None
        return (max(self.values) - min(self.values)) / abs(self.median) * 100


def rows_by_label(rows_file):
    """The rows of a file in order, each with its section: [(section, row)]."""
    section, rows = "", []
    for item in parse_rows(rows_file):
        if item[0] == "section":
            section = item[1]
        else:
            rows.append((section, item))
    return rows


def rounds_of(folder):
    """Results of every round: the sub-folders of folder, in name order."""
    names = sorted(n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n)))
    return [Results(os.path.join(folder, n)) for n in names]


def compare(before_rows, before_folder, after_rows, after_folder):
    before = rows_by_label(before_rows)
    after = rows_by_label(after_rows)
    before_by_label = {r[1]: r for _, r in before}
    after_labels = {r[1] for _, r in after}
    # The rows of the build after in their order, then the rows it no longer has.
    merged = [(s, before_by_label.get(r[1]), r) for s, r in after]
    merged += [(s, r, None) for s, r in before if r[1] not in after_labels]
    before_rounds, after_rounds = rounds_of(before_folder), rounds_of(after_folder)
    failures, lines, worse, section = [], [], [], None
    for title, old, new in merged:
        row = new or old
        was = Side(old, before_rounds, before_rows, failures)
        now = Side(new, after_rounds, after_rows, failures)
        if not was.values and not now.values and was.skipped is None and now.skipped is None:
            continue  # neither build ran it (a program left out)
        if title != section:
            section = title
            lines.append(title + ("" if new else " (rows gone)"))
        change, mark = "", ""
        if was.values and now.values and was.median != 0:
            percent = (now.median - was.median) / abs(was.median) * 100
            change = f"{percent:+.1f}%"
            got_worse = -percent if higher_is_better(row[5]) else percent
            if got_worse > WORSE_PERCENT:
                mark = "WORSE"
                worse.append(row[1])
        spreads = [x for x in (was.spread(), now.spread()) if x is not None]
        spread = f"{max(spreads):.0f}%" if spreads else ""
        lines.append((row[1], was.text, now.text, change, spread, mark))
    print_table(("row", "before", "after", "change", "spread", ""), lines,
                (12, 12, 8, 6, 5))
    print()
    print(f"rounds: {len(before_rounds)} before, {len(after_rounds)} after; "
          f"{len(worse)} rows worse by more than {WORSE_PERCENT:.0f}%")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "--compare":
        return compare(*argv[2:])
    if len(argv) != 3:
        for line in __doc__.strip().splitlines()[2:4]:
            print("usage: " + line.strip(), file=sys.stderr)
        return 2
    return table(argv[1], argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
