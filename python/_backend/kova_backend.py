"""A build backend (PEP 517) for the `kova` package that needs nothing but
the standard library.

pip builds a package in an isolated environment into which it first
installs the backend's requirements; setuptools would have to be downloaded
for that. This backend has none, so `pip install ./python` works offline
with Debian's own python3-pip. It writes a pure-Python wheel (the package
binds libkova.so at run time through ctypes) with zipfile.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "kova"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.join(HERE, NAME)
TAG = "py3-none-any"


def _version() -> str:
    with open(os.path.join(PACKAGE_DIR, "_version.py"), encoding="utf-8") as f:
        match = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    if not match:
        raise RuntimeError("kova/_version.py names no __version__")
    return match.group(1)


def _metadata(version: str) -> str:
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {version}\n"
        "Summary: End-to-end encrypted group messaging: Python binding of libkova\n"
        "License: Apache-2.0\n"
        "Requires-Python: >=3.9\n"
    )


def _package_files():
    for root, dirs, files in os.walk(PACKAGE_DIR):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".py", ".typed")):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, HERE).replace(os.sep, "/")


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info_files(version: str) -> dict[str, bytes]:
    dist_info = f"{NAME}-{version}.dist-info"
    wheel = f"Wheel-Version: 1.0\nGenerator: kova_backend\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    return {
        f"{dist_info}/METADATA": _metadata(version).encode(),
        f"{dist_info}/WHEEL": wheel.encode(),
    }


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    for arcname, data in _dist_info_files(version).items():
        path = os.path.join(metadata_directory, arcname)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return f"{NAME}-{version}.dist-info"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    filename = f"{NAME}-{version}-{TAG}.whl"
    entries: list[tuple[str, bytes]] = []
    for path, arcname in _package_files():
        with open(path, "rb") as f:
            entries.append((arcname, f.read()))
    entries.extend(_dist_info_files(version).items())
    record_name = f"{NAME}-{version}.dist-info/RECORD"
    record = "\n".join([_record_line(a, d) for a, d in entries] + [f"{record_name},,", ""])
    entries.append((record_name, record.encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in entries:
            info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = f"{NAME}-{version}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        for relative in ["pyproject.toml", "_backend/kova_backend.py"]:
            tar.add(os.path.join(HERE, relative), arcname=f"{base}/{relative}")
        for path, arcname in _package_files():
            tar.add(path, arcname=f"{base}/{arcname}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(version).encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename
