"""A build backend for the zek package, standard library only.

pip calls it through pyproject.toml, so `pip install bindings/python` works
offline with nothing to fetch.  The wheel holds the zek/ package (plus a
libzek_full_renderer.so placed inside zek/ to ship one, which then ties the
wheel to this platform) and its metadata.
"""
import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zek"
# Fixed timestamps keep the archives byte-for-byte reproducible.
_DATE = (1980, 1, 1, 0, 0, 0)


def _project():
    """name, version, description, requires-python and readme of [project]."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    fields = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"\s*$', section.group(1), re.M))
    return fields


def _dist_name(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def _package_files():
    """(archive name, path) of every file of the package, sorted."""
    found = []
    base = os.path.join(ROOT, PACKAGE)
    for directory, subdirs, files in os.walk(base):
        subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(directory, name)
            found.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return found


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"]]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    body = ""
    readme = project.get("readme")
    if readme and os.path.isfile(os.path.join(ROOT, readme)):
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _tag(files):
    if any(".so" in os.path.basename(name) for name, _ in files):
        platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
        return "py3-none-" + platform, False
    return "py3-none-any", True


def _write_wheel(directory, entries, project, tag, purelib):
    """Writes a wheel of `entries` ((archive name, bytes, executable)) into `directory`."""
    name = _dist_name(project["name"])
    info = "%s-%s.dist-info" % (name, project["version"])
    wheel_text = ("Wheel-Version: 1.0\nGenerator: zek_backend\nRoot-Is-Purelib: %s\nTag: %s\n"
                  % ("true" if purelib else "false", tag))
    entries = list(entries) + [(info + "/METADATA", _metadata(project).encode("utf-8"), False),
                               (info + "/WHEEL", wheel_text.encode("utf-8"), False)]
    record = []
    filename = "%s-%s-%s.whl" % (name, project["version"], tag)
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data, executable in entries:
            item = zipfile.ZipInfo(arcname, _DATE)
            item.external_attr = (0o755 if executable else 0o644) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(item, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (arcname, digest.decode("ascii"), len(data)))
        record.append(info + "/RECORD,,")
        item = zipfile.ZipInfo(info + "/RECORD", _DATE)
        item.external_attr = 0o644 << 16
        whl.writestr(item, "\n".join(record) + "\n")
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# The hooks pip calls
# ---------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    files = _package_files()
    tag, purelib = _tag(files)
    entries = [(name, _read(path), ".so" in os.path.basename(name)) for name, path in files]
    return _write_wheel(wheel_directory, entries, project, tag, purelib)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth file that puts this folder on sys.path."""
    project = _project()
    pth = (_dist_name(project["name"]) + ".pth", (ROOT + "\n").encode("utf-8"), False)
    return _write_wheel(wheel_directory, [pth], project, "py3-none-any", True)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (_dist_name(project["name"]), project["version"])
    names = ["pyproject.toml", "README.md", "build_backend/zek_backend.py"]
    members = [(n, os.path.join(ROOT, n)) for n in names if os.path.isfile(os.path.join(ROOT, n))]
    members += _package_files()
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(arcname, data, mode=0o644):
            item = tarfile.TarInfo(base + "/" + arcname)
            item.size, item.mode, item.mtime = len(data), mode, 0
            tar.addfile(item, io.BytesIO(data))
        add("PKG-INFO", _metadata(project).encode("utf-8"))
        for arcname, path in members:
            add(arcname, _read(path), 0o755 if ".so" in os.path.basename(arcname) else 0o644)
    return filename
