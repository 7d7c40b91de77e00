"""What the built modules export and need: the interpreter's interface and the C library only."""

import os
import re
import subprocess

import pytest

import fbext
from conftest import PY27_SO

pytestmark = pytest.mark.skipif(os.environ.get("FBEXT_SANITIZED") == "1",
                                reason="sanitizer builds link their runtimes")

MODULE_VARIABLES = {
    "frameBuffer", "frameWidth", "frameHeight", "tilesWidth", "tilesHeight", "changedArray",
    "tempBuffer1", "tempSize1", "tempBuffer2", "tempSize2",
    "leftoverData", "leftoverDataSize", "leftoverDataNeeded", "statsPadding", "statsBogus",
    "HasFirstTile", "hackhack", "previousData", "previousMessage",
}
DIAGNOSTICS = {"hexDump", "__my_assert", "_pdie", "_die"}
PY27_INTERFACE = {
    "Py_InitModule4_64", "PyArg_ParseTuple", "Py_BuildValue", "PyList_New", "PyList_Append",
    "PyErr_SetString", "PyErr_NoMemory", "Py_IncRef", "Py_DecRef", "_Py_NoneStruct",
    "PyExc_ValueError", "PyString_Type", "PyString_FromStringAndSize", "PyString_AsString",
    "PyEval_SaveThread", "PyEval_RestoreThread",
}
# Weak references the toolchain's start-up code leaves unresolved on purpose.
TOOLCHAIN_WEAK = {"__gmon_start__", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
                  "__cxa_finalize"}


def dynamic_symbols(path, which):
    out = subprocess.run(["nm", "-D", which, str(path)], check=True, capture_output=True, text=True)
    symbols = []
    for line in out.stdout.splitlines():
        fields = line.split()
        kind, name = fields[-2], fields[-1]
        symbols.append((kind, name))
    return symbols


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True)
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out.stdout))


@pytest.mark.parametrize("path, entry", [(PY27_SO, "initfbext"), (fbext.__file__, "PyInit_fbext")])
def test_exports_only_the_entry_point_variables_and_diagnostics(path, entry):
    exported = {name for _, name in dynamic_symbols(path, "--defined-only")}
    assert exported == MODULE_VARIABLES | DIAGNOSTICS | {entry}


@pytest.mark.parametrize("path", [PY27_SO, fbext.__file__])
def test_needs_only_the_c_library(path):
    assert needed_libraries(path) == {"libc.so.6"}


def test_python27_flavour_imports_only_the_interface_and_libc():
    for kind, versioned in dynamic_symbols(PY27_SO, "--undefined-only"):
        name, _, version = versioned.partition("@")
        if version:
            assert version.startswith("GLIBC_"), versioned
        elif kind.lower() == "w":
            assert name in TOOLCHAIN_WEAK, versioned
        else:
            assert name in PY27_INTERFACE, versioned


def glibc_version(versioned):
    return tuple(int(part) for part in versioned.rpartition("@GLIBC_")[2].split("."))


@pytest.mark.parametrize("path", [PY27_SO, fbext.__file__])
def test_needs_nothing_newer_than_glibc_2_5(path):
    # The oldest systems the interpreters run on: glibc 2.5 is the manylinux1 baseline, and the
    # newer memcpy (2.14) is what the C++ runtime and the compiler reach for by default.
    versions = [glibc_version(name) for _, name in dynamic_symbols(path, "--undefined-only")
                if "@GLIBC_" in name]
    assert versions and max(versions) <= (2, 5), sorted(set(versions))[-3:]
