#!/usr/bin/env python3
"""The stages of `make test` and their one closing line.

  stage.py run NAME BUILD_DIR RESULTS [CTEST_ARGS...]
      runs ctest in BUILD_DIR with a JUnit report, prints the stage's counts
      and the reason of every skipped test, and appends them to RESULTS
  stage.py skip NAME RESULTS COUNT REASON
      records a stage that could not run at all as COUNT skipped tests
  stage.py summary RESULTS NAME...
      prints one line per stage and `N passed, N failed, N skipped` over all
      of them; a stage named but never recorded (its build failed) counts as
      one failure. Exits 1 when anything failed.

The counts come from ctest's own report, so a test shows as skipped exactly
when ctest says "Skipped" (exit code 77, or a GoogleTest skip).
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    """The reason a skipped test printed, or what ctest says about it."""
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        m = re.search(r"SKIPPED: (.+)", line)
        if m:
            return m.group(1).strip()
        # GoogleTest: "file:line: Skipped" followed by the message
        if line.rstrip().endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        return skipped.get("message")
    return "no reason given"


def read_junit(path):
    """(passed, failed, skipped, [(name, reason)], [failed names])."""
    root = ET.parse(path).getroot()
    passed = failed = 0
    skipped = []
    failures = []
    for case in root.iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        if status == "run":
            passed += 1
        elif status == "disabled":
            skipped.append((name, "disabled"))
        elif status == "notrun" and case.find("skipped") is not None and "SKIP_" in (
            case.find("skipped").get("message") or ""
        ):
            skipped.append((name, skip_reason(case)))
        else:
            # failed, timed out, or could not start (a missing program)
            failed += 1
            failures.append(name)
    return passed, failed, skipped, failures


def append(results, record):
    with open(results, "a") as f:
        f.write(json.dumps(record) + "\n")


def run(name, build_dir, results, ctest_args):
    junit = os.path.join(os.path.abspath(build_dir), "Testing", "stage-%s.xml" % name)
    if os.path.exists(junit):
        os.remove(junit)
    cmd = ["ctest", "--output-junit", junit] + ctest_args
    rc = subprocess.call(cmd, cwd=build_dir)
    if not os.path.exists(junit):
        print("%s: ctest wrote no report (exit code %d)" % (name, rc))
        append(results, {"stage": name, "passed": 0, "failed": 1, "skipped": [], "failures": ["ctest"]})
        return 1
    passed, failed, skipped, failures = read_junit(junit)
    if rc != 0 and failed == 0:
        # ctest failed without a failing test: no tests found, a bad option
        failed, failures = 1, ["ctest exit code %d" % rc]
    record = {"stage": name, "passed": passed, "failed": failed, "skipped": skipped, "failures": failures}
    append(results, record)
    print_stage(record, details=True)
    if passed + failed + len(skipped) == 0:
        print("%s: no tests in this build" % name)
    return 1 if failed else 0


def print_stage(r, details=False):
    print("%s: %d passed, %d failed, %d skipped" % (r["stage"], r["passed"], r["failed"], len(r["skipped"])))
    if not details:
        return
    for test, reason in r["skipped"]:
        print("  skipped %s: %s" % (test, reason))
    for test in r["failures"]:
        print("  FAILED %s" % test)


def skip(name, results, count, reason):
    record = {"stage": name, "passed": 0, "failed": 0, "skipped": [["(whole stage, %d tests)" % count, reason]] * count,
              "failures": []}
    append(results, record)
    print("%s: SKIPPED, %d tests: %s" % (name, count, reason))
    return 0


def summary(results, names):
    records = {}
    if os.path.exists(results):
        with open(results) as f:
            for line in f:
                r = json.loads(line)
                records[r["stage"]] = r
    total = {"passed": 0, "failed": 0, "skipped": 0}
    print("==== summary")
    for name in names:
        r = records.get(name) or {"stage": name, "passed": 0, "failed": 1, "skipped": [],
                                  "failures": ["the stage did not finish (its build failed or it could not start)"]}
        print_stage(r)
        for test, reason in sorted(set((t, why) for t, why in r["skipped"])):
            print("  skipped %s: %s" % (test, reason))
        for test in r["failures"]:
            print("  FAILED %s" % test)
        total["passed"] += r["passed"]
        total["failed"] += r["failed"]
        total["skipped"] += len(r["skipped"])
    print("%(passed)d passed, %(failed)d failed, %(skipped)d skipped" % total)
    return 1 if total["failed"] else 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "run":
        return run(argv[1], argv[2], argv[3], argv[4:])
    if len(argv) == 5 and argv[0] == "skip":
        return skip(argv[1], argv[2], int(argv[3]), argv[4])
    if len(argv) >= 2 and argv[0] == "summary":
        return summary(argv[1], argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
