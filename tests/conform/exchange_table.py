#!/usr/bin/env python3
"""The conformance kit against a table of exchanges (fake_exchange.py), each
breaking exactly one statement of docs/protocol.md or taking one of its
allowances: every row must get exactly its verdict, and every check of the
kit must be failed by at least one row.

  exchange_table.py --kit build/linux/bin/pbx_conform            # the table
  exchange_table.py --kit ... --only utf8,reuse                  # some rows
  exchange_table.py --kit ... --timings                          # full runs, timed
  exchange_table.py --kit ... --report                           # print, judge nothing

Each run's JUnit report is read with junitparser (Debian's
python3-junitparser) as a CI server reads it.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_exchange.py")
FAST = ["--answer-wait", "1", "--ack-timeout", "3", "--settle", "1.5", "--phase-time", "5"]

# variant, kit options beyond FAST, the checks it must fail (empty: it must pass)
ROWS = [
    # Allowances: each must pass.
    ("faithful", ["--strict"], set()),
    ("header-any", ["--strict"], set()),
    ("two-in-frame", ["--strict"], set()),
    ("resend-new", ["--strict"], set()),
    ("comma", ["--strict"], set()),
    ("wrap", ["--strict"], set()),
    ("equal-fields", ["--strict"], set()),
    ("no-type", [], set()),
    # One statement broken each.
    ("header-stx", ["--strict"], {"frame.syntax"}),
    ("no-header", ["--strict"], {"frame.syntax"}),
    ("outside", ["--strict"], {"frame.outside"}),
    ("broken-off", ["--strict"], {"frame.whole"}),
    ("close-link", ["--strict"], {"link.roles"}),
    ("unquoted", ["--strict"], {"msg.form"}),
    ("raw-lt", ["--strict"], {"msg.form"}),
    ("upper-names", ["--strict"], {"names.case"}),
    ("type-string", ["--strict"], {"msg.type"}),
    ("bad-reference", ["--strict"], {"chars.references"}),
    ("utf8", [], {"chars.encoding"}),
    ("zeros", ["--strict"], {"seq.form"}),
    ("gap", ["--strict"], {"seq.increment"}),
    ("backward", ["--strict"], {"seq.backward"}),
    ("reuse", ["--strict"], {"seq.reuse"}),
    ("restart", ["--strict"], {"seq.backward"}),
    ("range", ["--strict"], {"seq.range"}),
    ("other-number", ["--strict"], {"ack.number"}),
    ("no-errormsg", ["--strict"], {"ack.form"}),
    ("no-window", ["--strict"], {"window.limit"}),
    ("early-resend", ["--strict"], {"resend.not-early"}),
    ("resend-refused", ["--strict"], {"resend.not-early"}),
    ("no-resend", ["--strict"], {"resend.reconnect"}),
    ("refuse-commands", ["--strict"], {"ack.positive"}),
    ("accept-no-time", ["--strict"], {"cmd.refusal"}),
    ("unknown-word", ["--strict"], {"event.word"}),
    ("no-exten", ["--strict"], {"event.required"}),
    ("empty-exten", ["--strict"], {"event.empty"}),
    ("thousands", ["--strict"], {"event.numbers"}),
    ("exponent", ["--strict"], {"event.number-forms"}),
    ("bad-date", ["--strict"], {"event.dates"}),
    ("date-only", ["--strict"], {"event.date-only"}),
    ("long-exten", ["--strict"], {"event.lengths"}),
    ("no-answers", ["--strict"], {"ack.answer"}),
    ("wrong-after-wrap", ["--strict"], {"ack.wrap"}),
]


def run_kit(kit, variant, options, work, fake_timeout, timeout=600):
    """Runs the kit against one fake exchange; returns (status, failed ids,
    not-seen ids, seconds, output, junit path)."""
    port_file = os.path.join(work, variant + ".port")
    junit = os.path.join(work, variant + ".xml")
    fake = subprocess.Popen([sys.executable, FAKE, "--variant", variant, "--port-file", port_file, "--ack-timeout",
                             fake_timeout], stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, variant + ".err"), "w"))
    try:
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().strip()
        started = time.monotonic()
        kit_run = subprocess.run([kit, "--tcp", "127.0.0.1:" + port, "--quiet", "--junit", junit] + options,
                                 capture_output=True, timeout=timeout)
        seconds = time.monotonic() - started
    finally:
        fake.kill()
        fake.wait()
    out = kit_run.stdout.decode("utf-8", "replace")
    failed = {line.split()[1] for line in out.splitlines() if line.startswith("FAIL ")}
    unseen = {line.split()[2] for line in out.splitlines() if line.startswith("NOT SEEN ")}
    with open(os.path.join(work, variant + ".out"), "w") as f:
        f.write(out)
    return kit_run.returncode, failed, unseen, seconds, out, junit


def verdict(status, failed, unseen):
    if failed:
        return "FAIL " + " ".join(sorted(failed))
    if unseen:
        return "NOT SEEN " + " ".join(sorted(unseen))
    return "PASS" if status == 0 else "exit %d" % status


def read_junit(path):
    """The counts as a CI server reads them, and what is missing."""
    try:
        import junitparser
    except ImportError:
        return None, ["junitparser missing: apt-get install python3-junitparser (tools/setup.sh)"]
    problems = []
    xml = junitparser.JUnitXml.fromfile(path)
    root = xml._elem
    for name in ("tests", "failures", "errors", "skipped", "time"):
        if root.get(name) is None:
            problems.append("the root has no %s" % name)
    counted = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for suite in xml:
        for name in ("tests", "failures", "errors", "skipped", "time"):
            if suite._elem.get(name) is None:
                problems.append("suite %s has no %s" % (suite.name, name))
        cases = list(suite)
        failures = sum(1 for c in cases if any(isinstance(r, junitparser.Failure) for r in c.result))
        skipped = sum(1 for c in cases if any(isinstance(r, junitparser.Skipped) for r in c.result))
        if suite.tests != len(cases) or suite.failures != failures or suite.skipped != skipped:
            problems.append("suite %s counts %d/%d/%d, its cases %d/%d/%d" % (
                suite.name, suite.tests, suite.failures, suite.skipped, len(cases), failures, skipped))
        for case in cases:
            if case._elem.get("time") is None:
                problems.append("case %s has no time" % case.name)
            for r in case.result:
                if not (r.message or "").strip():
                    problems.append("case %s: a result without its reason" % case.name)
        counted["tests"] += len(cases)
        counted["failures"] += failures
        counted["skipped"] += skipped
    for name, n in counted.items():
        if root.get(name) is not None and int(root.get(name)) != n:
            problems.append("the root counts %s %s, the suites %d" % (name, root.get(name), n))
    return counted, problems


def table(args):
    rows = [r for r in ROWS if not args.only or r[0] in args.only.split(",")]
    work = tempfile.mkdtemp(prefix="exchange_table_")
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(run_kit, args.kit, v, FAST + o, work, "3"): (v, o, e) for v, o, e in rows}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future][0]] = future.result()
    bad = 0
    failed_somewhere = set()
    print("%-17s %-62s %-6s %-40s %s" % ("variant", "what it does", "s", "the kit's verdict", ""))
    for variant, options, expected in rows:
        status, failed, unseen, seconds, out, junit = results[variant]
        failed_somewhere |= failed
        said = verdict(status, failed, unseen)
        ok = failed == expected and (status == (1 if expected else 0))
        problems = []
        if not args.report:
            _, problems = read_junit(junit)
        mark = "ok" if ok and not problems else "WRONG (should be %s)" % ("FAIL " + " ".join(sorted(expected))
                                                                          if expected else "PASS")
        if not args.report and (not ok or problems):
            bad += 1
        print("%-17s %-62s %5.1f  %-40s %s" % (variant, VARIANTS[variant][:62], seconds, said,
                                                "" if args.report else mark))
        for p in problems[:5]:
            print("    junit: " + p)
        if not args.report and not ok:
            print("    " + "\n    ".join(out.splitlines()[-60:]))
    if not args.only and not args.report:
        listed = subprocess.run([args.kit, "--list"], capture_output=True, text=True).stdout
        ids = re.findall(r"^  ([a-z]+\.[a-z.-]+) ", listed, re.M)
        never = sorted(set(ids) - failed_somewhere)
        if never:
            bad += 1
            print("checks that no row fails: " + " ".join(never))
    print("work files: " + work)
    return 1 if bad else 0


def timings(args):
    """Full runs with the kit's own timings: a faithful exchange, one whose
    frames cannot be read, one that says nothing."""
    work = tempfile.mkdtemp(prefix="exchange_timings_")
    runs = [("faithful", "30"), ("no-header", "30"), ("silent", "30")]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        futures = [pool.submit(run_kit, args.kit, v, ["--strict"], work, t, args.timeout) for v, t in runs]
        for (variant, _), future in zip(runs, futures):
            status, failed, unseen, seconds, out, junit = future.result()
            print("%-10s exit %d after %6.1f s: %s" % (variant, status, seconds, verdict(status, failed, unseen)))
    print("work files: " + work)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kit", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--timings", action="store_true")
    parser.add_argument("--report", action="store_true", help="print the verdicts, judge nothing")
    parser.add_argument("--timeout", type=float, default=600, help="seconds a run may take at most")
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    if not args.report and not args.timings:
        try:
            import junitparser  # noqa: F401
        except ImportError:
            print("exchange_table.py: junitparser is missing: Debian's python3 with python3-junitparser "
                  "(tools/setup.sh installs it), or --report", file=sys.stderr)
            return 2
    global VARIANTS
    from fake_exchange import VARIANTS
    return timings(args) if args.timings else table(args)


if __name__ == "__main__":
    sys.exit(main())
