#!/usr/bin/env python3
"""Lists every test that ctest reported as skipped or not run, with its reason,
from the JUnit reports of dev/test, and closes with one count line for all of
them. A test that skips says why in its own output (GoogleTest prints
"...: Skipped" and then the reason); where it says nothing, ctest's own
message is the reason."""

import sys
import xml.etree.ElementTree as ET


def reason_of(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        return skipped.get("message")
    return case.get("status") or "not run"


def main(reports):
    passed = failed = 0
    skipped = []
    for report in reports:
        for case in ET.parse(report).getroot().iter("testcase"):
            status = case.get("status", "")
            if case.find("failure") is not None or status == "fail":
                failed += 1
            elif case.find("skipped") is not None or status in ("notrun", "disabled"):
                skipped.append((case.get("name"), reason_of(case)))
            else:
                passed += 1
    for name, reason in skipped:
        print(f"skipped: {name}: {reason}")
    if not skipped:
        print("no test was skipped")
    print(f"all: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
