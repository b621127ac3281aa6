#!/usr/bin/env python3
"""The counting behind make test's closing line: ctest's JUnit statuses into
passed, failed and skipped, skip reasons, and stages that never finished."""
import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import stage  # noqa: E402

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="7" failures="2" disabled="1" skipped="2">
  <testcase name="ok" status="run"><system-out>fine</system-out></testcase>
  <testcase name="broken" status="fail"><failure message="Failed"/></testcase>
  <testcase name="no_tool" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>checking
SKIPPED: tshark not found
</system-out></testcase>
  <testcase name="Suite.GtestSkip" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>x.cpp:12: Skipped
needs root
[  SKIPPED ] Suite.GtestSkip</system-out></testcase>
  <testcase name="missing_program" status="notrun"><skipped message="Unable to find executable"/></testcase>
  <testcase name="off" status="disabled"><skipped message="Disabled"/></testcase>
  <testcase name="slow" status="fail"><failure message="Timeout"/></testcase>
</testsuite>
"""


class Counting(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.junit = os.path.join(self.dir, "j.xml")
        with open(self.junit, "w") as f:
            f.write(JUNIT)
        self.results = os.path.join(self.dir, "results.jsonl")

    def test_statuses_are_counted_as_ctest_reports_them(self):
        passed, failed, skipped, failures = stage.read_junit(self.junit)
        self.assertEqual(passed, 1)
        # a test that could not start is a failure, not a skip
        self.assertEqual((failed, sorted(failures)), (3, ["broken", "missing_program", "slow"]))
        self.assertEqual(dict(skipped), {"no_tool": "tshark not found", "Suite.GtestSkip": "needs root",
                                         "off": "disabled"})

    def run_summary(self, names):
        out = io.StringIO()
        with redirect_stdout(out):
            rc = stage.summary(self.results, names)
        return rc, out.getvalue().splitlines()

    def test_summary_adds_stages_and_counts_a_stage_that_never_finished(self):
        stage.append(self.results, {"stage": "a", "passed": 5, "failed": 0, "skipped": [["t", "why"]],
                                    "failures": []})
        with redirect_stdout(io.StringIO()):
            stage.skip("fuzz", self.results, 7, "clang missing")
        rc, lines = self.run_summary(["a", "fuzz"])
        self.assertEqual((rc, lines[-1]), (0, "5 passed, 0 failed, 8 skipped"))
        self.assertIn("  skipped t: why", lines)
        rc, lines = self.run_summary(["a", "fuzz", "never"])
        self.assertEqual((rc, lines[-1]), (1, "5 passed, 1 failed, 8 skipped"))

    def test_skip_records_one_entry_per_test(self):
        with redirect_stdout(io.StringIO()):
            stage.skip("fuzz", self.results, 3, "no clang")
        with open(self.results) as f:
            record = json.loads(f.readline())
        self.assertEqual((record["passed"], record["failed"], len(record["skipped"])), (0, 0, 3))


if __name__ == "__main__":
    unittest.main()
