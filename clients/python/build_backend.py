"""A build backend of a few lines with the standard library only, so that
`pip install ./clients/python` works offline and without setuptools or wheel:
the package is pure Python, one folder of modules, nothing to compile."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "matchclient"


def _project():
    """name, version, summary and requires-python from pyproject.toml."""
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    fields = dict(re.findall(r'^([a-z-]+)\s*=\s*"([^"]*)"', section, re.M))
    return fields["name"], fields["version"], fields.get("description", ""), fields.get("requires-python", "")


def _metadata():
    name, version, summary, python = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version, "Summary: " + summary]
    if python:
        lines.append("Requires-Python: " + python)
    readme = os.path.join(HERE, "README.md")
    body = ""
    if os.path.exists(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _sources():
    folder = os.path.join(HERE, PACKAGE)
    return sorted(os.path.join(PACKAGE, f) for f in os.listdir(folder) if f.endswith(".py"))


def _dist_info():
    name, version, _, _ = _project()
    return "%s-%s" % (name, version), "%s-%s.dist-info" % (name, version)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _write_wheel(wheel_directory, files):
    """files: (archive path, bytes); adds the dist-info and the RECORD."""
    base, info = _dist_info()
    files = list(files) + [
        (info + "/METADATA", _metadata().encode()),
        (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: build_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
    ]
    record = [_record_line(p, d) for p, d in files] + [info + "/RECORD,,"]
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    name = base + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            z.writestr(path, data)
    return name


def _read(path):
    with open(os.path.join(HERE, path), "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(p.replace(os.sep, "/"), _read(p)) for p in _sources()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry pointing at the source folder.
    return _write_wheel(wheel_directory, [(PACKAGE + ".pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base, _ = _dist_info()
    name = base + ".tar.gz"
    paths = ["pyproject.toml", "build_backend.py", "README.md"] + _sources()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for p in paths:
            if os.path.exists(os.path.join(HERE, p)):
                tar.add(os.path.join(HERE, p), arcname=base + "/" + p)
        pkg_info = _metadata().encode()
        member = tarfile.TarInfo(base + "/PKG-INFO")
        member.size = len(pkg_info)
        tar.addfile(member, io.BytesIO(pkg_info))
    return name
