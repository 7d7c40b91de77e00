"""What the built wheels hold and are tagged for. FBEXT_WHEELS names their folder (default
build/wheels, as scripts/wheels.sh leaves it)."""

import os
import pathlib
import re
import subprocess
import tempfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEELS = pathlib.Path(os.environ.get("FBEXT_WHEELS", ROOT / "build" / "wheels"))
PY3_TAGS = ["cp38", "cp39", "cp310", "cp311", "cp312", "cp313"]
VERSION = re.search(r'^version = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
MANYLINUX1 = "manylinux1_x86_64.manylinux_2_5_x86_64"


def wheel(python, abi):
    path = WHEELS / f"fbext-{VERSION}-{python}-{abi}-{MANYLINUX1}.whl"
    assert path.exists(), sorted(p.name for p in WHEELS.glob("*.whl"))
    return path


def highest_glibc(data):
    with tempfile.NamedTemporaryFile(suffix=".so") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["nm", "-D", "--undefined-only", f.name], check=True, capture_output=True,
                             text=True).stdout
    versions = re.findall(r"@GLIBC_([0-9.]+)", out)
    return max(tuple(int(n) for n in v.split(".")) for v in versions)


WHEEL_CASES = [("cp27", "cp27m.cp27mu", "fbext.so")] + [
    (tag, tag, f"fbext.cpython-{tag[2:]}-x86_64-linux-gnu.so") for tag in PY3_TAGS]


def test_there_is_one_wheel_per_interpreter_and_no_other():
    expected = {wheel(python, abi).name for python, abi, _ in WHEEL_CASES}
    assert {p.name for p in WHEELS.glob("*.whl")} == expected


@pytest.mark.parametrize("python, abi, module", WHEEL_CASES)
def test_each_wheel_holds_its_module_licence_and_tags(python, abi, module):
    archive = zipfile.ZipFile(wheel(python, abi))
    info = f"fbext-{VERSION}.dist-info"
    names = {name for name in archive.namelist() if not name.endswith("/")}
    licence = f"{info}/licenses/LICENSE" if python != "cp27" else f"{info}/LICENSE"
    stub = {"fbext-stubs/__init__.pyi"} if python != "cp27" else set()
    assert {module, licence, f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD"} | stub <= names
    # One native module, and no stub where type checkers do not look for one.
    assert [n for n in names if n.endswith(".so")] == [module]
    assert not names & {"fbext.pyi", "py.typed"}
    assert archive.read(licence) == (ROOT / "LICENSE").read_bytes()
    tags = re.findall(r"^Tag: (.*)$", archive.read(f"{info}/WHEEL").decode(), re.M)
    assert sorted(tags) == sorted(f"{python}-{a}-{p}" for a in abi.split(".") for p in MANYLINUX1.split("."))
    assert highest_glibc(archive.read(module)) == (2, 2, 5)


@pytest.mark.parametrize("python, abi, module", WHEEL_CASES)
def test_each_wheel_holds_the_recording_package(python, abi, module):
    archive = zipfile.ZipFile(wheel(python, abi))
    top = ROOT / "python" / "fbrec"
    # The library layer on every interpreter; the command layer (fbrec/cli) needs Python 3.
    library = [p.name for p in top.glob("*.py")]
    whole = [str(p.relative_to(top)) for p in top.rglob("*") if p.is_file() and "__pycache__" not in p.parts]
    names = [n for n in archive.namelist() if n.startswith("fbrec/") and not n.endswith("/")]
    assert sorted(n[len("fbrec/"):] for n in names) == sorted(library if python == "cp27" else whole)
    if python != "cp27":
        entry_points = archive.read(f"fbext-{VERSION}.dist-info/entry_points.txt").decode()
        assert "fbrec = fbrec.cli:main" in entry_points


def test_metadata_states_the_supported_pythons():
    for python, abi, _ in WHEEL_CASES:
        meta = zipfile.ZipFile(wheel(python, abi)).read(f"fbext-{VERSION}.dist-info/METADATA").decode()
        classifiers = re.findall(r"^Classifier: Programming Language :: Python :: (\d\.\d+)$", meta, re.M)
        requires = re.search(r"^Requires-Python: (.*)$", meta, re.M).group(1)
        if python == "cp27":
            assert classifiers == ["2.7"] and requires == ">=2.7, <2.8"
        else:
            assert classifiers == [f"3.{tag[3:]}" for tag in PY3_TAGS] and requires == ">=3.8"

