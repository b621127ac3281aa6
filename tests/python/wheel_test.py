#!/usr/bin/env python3
"""The wheel that pip builds from clients/python: its metadata says what
pyproject.toml says (name, version, Requires-Python, every classifier), it
holds every module and the py.typed marker, and its RECORD matches its files.

    wheel_test.py SOURCE_DIR
Exit 1 on a failure, 77 when pip is missing.
"""
import base64
import email.parser
import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import zipfile

failures = []


def check(ok, what):
    print("%s %s" % ("PASS" if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def build_wheel(package, out):
    """pip's own build of the wheel, through the package's backend; its path or None."""
    cmd = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-index", "--no-deps", "-w", out, package]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, cwd=out)
    wheels = [f for f in os.listdir(out) if f.endswith(".whl")]
    check(r.returncode == 0 and len(wheels) == 1, "pip wheel builds one wheel")
    if r.returncode != 0 or len(wheels) != 1:
        print(r.stdout.decode("utf-8", "replace"))
        return None
    return os.path.join(out, wheels[0])


def check_metadata(project, meta):
    for field, want in (("Name", project["name"]), ("Version", project["version"]),
                        ("Summary", project["description"]), ("Requires-Python", project["requires-python"])):
        check(meta.get(field) == want, "METADATA %s is %r (got %r)" % (field, want, meta.get(field)))
    classifiers = meta.get_all("Classifier") or []
    check(len(project["classifiers"]) > 0, "pyproject.toml lists classifiers")
    for c in project["classifiers"]:
        check(c in classifiers, "METADATA has the classifier %r" % c)
    check("# matchclient for Python" in meta.get_payload(), "METADATA carries the README as its description")


def check_files(package, wheel):
    names = set(wheel.namelist())
    modules = sorted(f for f in os.listdir(os.path.join(package, "matchclient")) if f.endswith(".py"))
    for f in modules + ["py.typed"]:
        check("matchclient/" + f in names, "the wheel holds matchclient/" + f)
    record_name = next(n for n in names if n.endswith(".dist-info/RECORD"))
    bad = []
    for line in wheel.read(record_name).decode().splitlines():
        path, digest, size = line.rsplit(",", 2)
        if path == record_name:
            continue
        data = wheel.read(path)
        want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if digest != want or int(size) != len(data):
            bad.append(path)
    check(not bad, "RECORD matches every file of the wheel %s" % (bad or ""))


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    if importlib.util.find_spec("pip") is None:
        print("SKIPPED: pip is missing (apt-get install python3-pip)")
        return 1 if os.environ.get("CI") else 77
    package = os.path.join(argv[0], "clients", "python")
    with open(os.path.join(package, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    work = tempfile.mkdtemp(prefix="ms-python-wheel.")
    try:
        path = build_wheel(package, work)
        if path:
            with zipfile.ZipFile(path) as wheel:
                info = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
                check_metadata(project, email.parser.Parser().parsestr(wheel.read(info).decode("utf-8")))
                check_files(package, wheel)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
