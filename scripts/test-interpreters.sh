#!/usr/bin/env bash
# Every interpreter the module serves, from its wheel: builds the wheels (scripts/wheels.sh) and
# checks them; installs the 2.7 wheel with the real 2.7's pip into a fresh folder and runs the 2.7
# tests against it; installs each Python 3 wheel into a fresh venv of its version and runs the
# module's tests there; and checks that after a plain `pip install .` mypy and stubtest find the
# stub. Needs build/plain (the 2.7 build's linkage tests and the Python 3 flavour the 2.7 tests
# compare with).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh
work=$PWD/build/interpreters
rm -rf "$work"
mkdir -p "$work"

timed() {
  local label=$1 start=$SECONDS
  shift
  "$@"
  echo "-- $label: $((SECONDS - start)) s"
}

quiet() {  # runs a command, showing its output only when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}

timed "wheels" scripts/wheels.sh "$work/wheels"
timed "wheel contents" env FBEXT_WHEELS="$work/wheels" python3 -m pytest -q -p no:cacheprovider tests/wheels

py3_suite() {
  local version=$1 venv=$work/venv-$1
  quiet "$work/$version.log" "$(pyenv_python "$version")" -m venv "$venv"
  # numpy, Pillow and pygame: the canvases and readers of the zero-copy tests.
  quiet "$work/$version.log" "$venv/bin/pip" install -q --disable-pip-version-check pytest numpy pillow pygame \
    "$work"/wheels/fbext-*-cp"${version/./}"-*.whl
  local site
  site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
  (cd /tmp && "$venv/bin/python" -c "import fbext, sys; assert fbext.__file__.startswith('$site'), fbext.__file__")
  FBEXT_PY3_DIR=$site FBEXT_PY27_SO=build/plain/py27/fbext.so \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python >"$work/$version.log" 2>&1 ||
    { cat "$work/$version.log"; return 1; }
  echo "Python $version: $(tail -n 1 "$work/$version.log")"
}

stub_check() {
  local venv=$work/venv-stub
  quiet "$work/stub.log" "$(pyenv_python 3.11)" -m venv "$venv"
  quiet "$work/stub.log" "$venv/bin/pip" install -q --disable-pip-version-check . mypy
  (cd tests/typing && "$venv/bin/python" -m mypy --strict uses.py && "$venv/bin/python" -m mypy.stubtest fbext)
}

start=$SECONDS
pids=()
for version in "${PY3_VERSIONS[@]}"; do
  py3_suite "$version" &
  pids+=($!)
done
stub_check >"$work/stub-result.log" 2>&1 &
stub=$!
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
wait "$stub" || failed=1
cat "$work/stub-result.log"
echo "-- Python 3 suites and the stub: $((SECONDS - start)) s"

site27=$work/py27-site
quiet "$work/py27-install.log" "$(pyenv_python 2.7)" -m pip install -q --disable-pip-version-check \
  --no-index --target "$site27" "$work"/wheels/fbext-*-cp27-*.whl
timed "Python 2.7 from its wheel" env FBEXT_PY3="$work/venv-3.11/bin/python" \
  scripts/test-py27.sh "$site27" ""
exit $failed
