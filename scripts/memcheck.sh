#!/usr/bin/env bash
# Runs the Python suite on the plain build under valgrind memcheck and fails on any invalid access
# or use of uninitialised memory with a frame in the module. (The interpreter's own reports, in
# code that never calls the module, are listed but do not fail the run.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain  # a no-op after test.sh's plain build; keeps that build's options
python=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a launcher script
log=build/memcheck.log
status=0
PYTHONMALLOC=malloc FBEXT_SOAK_CALLS=20000 FBEXT_UNDER_VALGRIND=1 \
  FBEXT_PY3_DIR=build/plain/py3 FBEXT_PY27_SO=build/plain/py27/fbext.so \
  valgrind -q --tool=memcheck --leak-check=no --track-origins=yes --log-file="$log" \
  "$python" -m pytest -q -p no:cacheprovider tests/python || status=$?
python3 scripts/memcheck_report.py "$log"
exit $status
