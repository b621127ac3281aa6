"""A build backend of a few lines with the standard library only, so that
`pip install ./clients/python` works offline and without setuptools or wheel:
the package is pure Python, one folder of modules, nothing to compile.
pyproject.toml is read with tomllib, hence Python 3.11 or later."""
import base64
import hashlib
import io
import os
import tarfile
import tomllib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "matchclient"
# Besides the modules: the marker that tells type checkers the package is typed.
PACKAGE_DATA = ("py.typed",)


def _project():
    """The [project] table of pyproject.toml."""
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _metadata():
    """The core metadata (METADATA, PKG-INFO) from the [project] table."""
    project = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project.get("description", "")]
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines += ["Keywords: " + ",".join(project["keywords"])] if project.get("keywords") else []
    body = ""
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(HERE, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _sources():
    folder = os.path.join(HERE, PACKAGE)
    names = sorted(f for f in os.listdir(folder) if f.endswith(".py") or f in PACKAGE_DATA)
    return [os.path.join(PACKAGE, f) for f in names]


def _dist_info():
    project = _project()
    base = "%s-%s" % (project["name"], project["version"])
    return base, base + ".dist-info"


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
