# SPDX-License-Identifier: Apache-2.0
"""The build backend (PEP 517) behind `pip install ./python` and `pip wheel ./python`.

It needs nothing from a package index and nothing but the standard library: CMake builds
the module and the libraries it loads from this source tree, for the interpreter that
runs pip, with what the system provides (a C++ compiler, CMake, pybind11's headers and
CMake files, the interpreter's headers; on Debian g++, cmake, pybind11-dev, python3-dev).
The wheel holds the module, its type stubs and, in protochan.libs/ beside it, the
libraries, so an interpreter of its own (a virtualenv, pyenv) needs nothing installed
system-wide.

Config settings (pip install --config-settings KEY=VALUE):
  build-dir  a CMake build tree of this source whose module is built for this
             interpreter (cmake -DPython3_EXECUTABLE=...): the wheel is made from it
             instead of from a tree of the backend's own, build/python-<tag> in the
             source tree (Release, no tests or tools), which stays for the next build.
  jobs       how many compile jobs (default: the processors).
"""

import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "protochan"
LIBS = NAME + ".libs"
SOURCE = pathlib.Path(__file__).resolve().parent.parent


def _version():
    header = SOURCE / "ProtocolChannel" / "Include" / "protochan_version.h"
    found = re.search(r'#define\s+PROTOCHAN_VERSION_STRING\s+"([^"]+)"', header.read_text())
    if not found:
        raise RuntimeError(f"no PROTOCHAN_VERSION_STRING in {header}")
    return found.group(1)


def _tags():
    """The wheel's python, abi and platform tags for the running interpreter."""
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    if sys.implementation.name != "cpython":
        raise RuntimeError("the module is built for CPython only")
    soabi = sysconfig.get_config_var("SOABI") or ""
    found = re.match(r"cpython-(\d+)([a-z]*)", soabi)
    abi = "cp" + (found.group(1) + found.group(2) if found else version)
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{version}", abi, platform


def _run(command, **kwargs):
    print("+ " + " ".join(map(str, command)), flush=True)
    subprocess.run([str(part) for part in command], check=True, **kwargs)


def _cmake_cache(tree):
    cache = {}
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        found = re.match(r"([A-Za-z0-9_.-]+):[A-Z]+=(.*)", line)
        if found:
            cache[found.group(1)] = found.group(2)
    return cache


def _own_tree(tag, jobs):
    """Configures (once) and builds a tree of the backend's own for this interpreter."""
    tree = SOURCE / "build" / f"python-{tag}"
    if not (tree / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        _run(["cmake", "-S", SOURCE, "-B", tree, *generator, "-DCMAKE_BUILD_TYPE=Release",
              "-DPC_BUILD_TESTS=OFF", "-DPC_BUILD_TOOLS=OFF", "-DPC_BUILD_BENCH=OFF",
              "-DPC_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"])
    return tree


def _module_of(tree):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    modules = sorted((tree / "python").glob(f"{NAME}.*.so"))
    for module in modules:
        if module.name == NAME + suffix:
            return module
    found = ", ".join(m.name for m in modules) or "none"
    raise RuntimeError(
        f"{tree} has no module for this interpreter ({NAME}{suffix}; found: {found}): "
        f"configure it with -DPython3_EXECUTABLE={sys.executable}")


def _set_runpath(module, runpath):
    """The module finds the libraries in protochan.libs beside it; CMake rewrites the ELF
    field as its own install step does (the build tree leaves room for it)."""
    script = module.parent / f".{module.name}.runpath.cmake"
    script.write_text(
        "file(READ_ELF \"${FILE}\" RUNPATH old)\n"
        "string(REPLACE \";\" \":\" old \"${old}\")\n"
        "file(RPATH_CHANGE FILE \"${FILE}\" OLD_RPATH \"${old}\" NEW_RPATH \"${NEW}\")\n"
        "file(READ_ELF \"${FILE}\" RUNPATH now)\n"
        "if(NOT now STREQUAL NEW)\n"
        "  message(FATAL_ERROR \"the RUNPATH of ${FILE} is ${now}, not ${NEW}\")\n"
        "endif()\n")
    try:
        _run(["cmake", f"-DFILE={module}", f"-DNEW={runpath}", "-P", script])
    finally:
        script.unlink()


def _stage(tree, jobs, stage):
    """The wheel's files under stage: the module, its stubs, the libraries."""
    _run(["cmake", "--build", tree, "--target", "protochan_python", "-j", str(jobs)])
    module = _module_of(tree)
    shutil.copy2(module, stage / module.name)
    _set_runpath(stage / module.name, "$ORIGIN/" + LIBS)
    shutil.copy2(tree / "python" / (NAME + ".pyi"), stage / (NAME + ".pyi"))
    # The libraries as the runtime package installs them (each finds the thread-message
    # registry through its RUNPATH), under their sonames: a wheel holds no links.
    with tempfile.TemporaryDirectory() as prefix:
        _run(["cmake", "--install", tree, "--prefix", prefix, "--component", "runtime"])
        libdir = pathlib.Path(prefix) / _cmake_cache(tree).get("CMAKE_INSTALL_LIBDIR", "lib")
        for path in sorted(libdir.rglob("*")):
            linked = {p.resolve() for p in path.parent.iterdir() if p.is_symlink()}
            if path.is_dir() or (not path.is_symlink() and path.resolve() in linked):
                continue
            target = stage / LIBS / path.relative_to(libdir)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path.resolve(), target)
    return module.name


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\n"
            "Summary: Diag and BM request/response channels and codecs over TCP and serial "
            "ports\nLicense: Apache-2.0\n"
            "Classifier: License :: OSI Approved :: Apache Software License\n"
            "Requires-Python: >=3.8\n")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(stage, wheel_path, version, tag):
    info = f"{NAME}-{version}.dist-info"
    generated = {
        f"{info}/METADATA": _metadata(version).encode(),
        f"{info}/WHEEL": (f"Wheel-Version: 1.0\nGenerator: {NAME}_backend\n"
                          f"Root-Is-Purelib: false\nTag: {tag}\n").encode(),
        f"{info}/top_level.txt": f"{NAME}\n".encode(),
        # The module carries pybind11, whose licence asks for its notice.
        f"{info}/LICENSE": (SOURCE / "LICENSE").read_bytes(),
        f"{info}/THIRD-PARTY-NOTICES": (SOURCE / "THIRD-PARTY-NOTICES").read_bytes(),
    }
    record = []
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path in sorted(p for p in stage.rglob("*") if p.is_file()):
            name = path.relative_to(stage).as_posix()
            data = path.read_bytes()
            entry = zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o644 if path.suffix == ".pyi" else 0o755) << 16
            wheel.writestr(entry, data)
            record.append(_record_line(name, data))
        for name, data in generated.items():
            wheel.writestr(zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0)), data)
            record.append(_record_line(name, data))
        record.append(f"{info}/RECORD,,")
        wheel.writestr(zipfile.ZipInfo(f"{info}/RECORD", date_time=(2000, 1, 1, 0, 0, 0)),
                       "\n".join(record) + "\n")


# ---- PEP 517 hooks ----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = pathlib.Path(metadata_directory) / f"{NAME}-{_version()}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(_version()))
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = config_settings or {}
    if not (SOURCE / "CMakeLists.txt").is_file():
        raise RuntimeError(f"{SOURCE} is not the source tree: build from ./python in it")
    python, abi, platform = _tags()
    tag = f"{python}-{abi}-{platform}"
    jobs = int(settings.get("jobs") or os.cpu_count() or 2)
    if settings.get("build-dir"):
        tree = pathlib.Path(settings["build-dir"]).resolve()
    else:
        tree = _own_tree(f"{abi}-{platform}", jobs)
    version = _version()
    with tempfile.TemporaryDirectory() as stage:
        _stage(tree, jobs, pathlib.Path(stage))
        name = f"{NAME}-{version}-{tag}.whl"
        _write_wheel(pathlib.Path(stage), pathlib.Path(wheel_directory) / name, version, tag)
    return name
