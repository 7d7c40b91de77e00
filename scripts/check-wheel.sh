#!/usr/bin/env bash
# Builds the Python 3 wheel through pyproject.toml as pip would and checks what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 -m pip wheel -q --disable-pip-version-check --no-deps -w "$out" . >/dev/null
python3 - "$out" <<'PY'
import pathlib, sys, zipfile
wheel, = pathlib.Path(sys.argv[1]).glob("fbext-*.whl")
names = zipfile.ZipFile(wheel).namelist()
assert any(n.startswith("fbext.cpython-") and n.endswith(".so") for n in names), names
assert "fbext.pyi" in names and "py.typed" in names, names
assert "fbrec/cli.py" in names, names
entry_points, = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
assert b"fbrec = fbrec.cli:main" in zipfile.ZipFile(wheel).read(entry_points), entry_points
print(f"wheel ok: {wheel.name}")
PY
