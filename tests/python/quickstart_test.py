#!/usr/bin/env python3
"""The Python client's quickstart against the real server, from the source
tree or from a pip install of clients/python.

    quickstart_test.py source|pip SOURCE_DIR MATCHSERVER
Exit 1 on a failure, 77 when pip is missing (pip mode).
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from server_process import running_server  # noqa: E402

TIMEOUT = 120


def run_quickstart(source, server_bin, env, cwd):
    script = os.path.join(source, "clients", "python", "examples", "quickstart.py")
    with running_server(server_bin) as server:
        r = subprocess.run([sys.executable, script, "--port", str(server.port)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=TIMEOUT, env=env, cwd=cwd)
    out = r.stdout.decode("utf-8", "replace")
    print(out)
    ok = r.returncode == 0 and out.rstrip().endswith("round complete")
    print("%s quickstart.py plays its round (exit code %d)" % ("PASS" if ok else "FAIL", r.returncode))
    return ok


def pip_install(source, work):
    """Installs clients/python into `work` with pip; the directory, or None."""
    if importlib.util.find_spec("pip") is None:
        print("SKIPPED: pip is missing (apt-get install python3-pip)")
        sys.exit(1 if os.environ.get("CI") else 77)
    target = os.path.join(work, "site")
    # --no-index: the package builds with its own backend and needs nothing from an index.
    cmd = [sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--target", target,
           os.path.join(source, "clients", "python")]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT, cwd=work)
    print(r.stdout.decode("utf-8", "replace"))
    if r.returncode != 0:
        print("FAIL pip install (exit code %d): %s" % (r.returncode, " ".join(cmd)))
        return None
    print("PASS pip install")
    return target


def main(argv):
    if len(argv) != 3 or argv[0] not in ("source", "pip"):
        sys.stderr.write(__doc__)
        return 2
    mode, source, server_bin = argv
    work = tempfile.mkdtemp(prefix="ms-python-client.")
    try:
        env = dict(os.environ)
        if mode == "pip":
            target = pip_install(source, work)
            if target is None:
                return 1
            env["PYTHONPATH"] = target
            where = subprocess.run([sys.executable, "-c", "import matchclient; print(matchclient.__file__)"],
                                   stdout=subprocess.PIPE, env=env, cwd=work, timeout=TIMEOUT)
            path = where.stdout.decode().strip()
            if not path.startswith(target):
                print("FAIL the installed package is not the one imported: %r" % path)
                return 1
            print("PASS the installed package is imported from %s" % path)
        return 0 if run_quickstart(source, server_bin, env, work) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
