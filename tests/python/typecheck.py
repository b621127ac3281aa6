#!/usr/bin/env python3
"""The Python client's type hints, checked: mypy --strict over the package and
its examples, as a program of your own that uses them would be checked.

    typecheck.py SOURCE_DIR CACHE_DIR
Exit 1 on a finding, 77 when mypy is missing (apt-get install mypy).
"""
import os
import shutil
import subprocess
import sys


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    source, cache = argv
    mypy = shutil.which("mypy")
    if mypy is None:
        print("SKIPPED: mypy not found (apt-get install mypy)")
        return 1 if os.environ.get("CI") else 77
    package = os.path.join(source, "clients", "python")
    targets = [os.path.join(package, "matchclient"), os.path.join(package, "examples")]
    cmd = [mypy, "--strict", "--cache-dir", cache] + targets
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=package, timeout=240,
                       env=dict(os.environ, MYPYPATH=package))
    print(r.stdout.decode("utf-8", "replace"))
    print("%s mypy --strict over matchclient and its examples" % ("PASS" if r.returncode == 0 else "FAIL"))
    return 0 if r.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
