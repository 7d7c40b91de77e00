#!/usr/bin/env bash
# The recordings of millions of files (tests/sessions/test_long_*.py) on the build named by $1:
# past the old limit of 2^22 records of the times and digests files, read and verified by every
# command in bounded memory, and the recorder's memory flat over 10^6 chunks. Minutes of pure
# Python and the file system, the same on every build: scripts/test.sh runs them once, on the
# plain build, beside its later stages.
set -euo pipefail
cd "$(dirname "$0")/.."
FBEXT_PY3_DIR="build/$1/py3" python3 -m pytest -q -p no:cacheprovider -n 2 --dist loadfile \
  tests/sessions/test_long_recording.py tests/sessions/test_long_recorder.py
