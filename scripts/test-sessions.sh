#!/usr/bin/env bash
# The recording tools' suite on the build named by $1 (plain or sanitize): everything on
# Python 3 (the web player in Debian's headless Chromium among it), and the library tests on
# the real Python 2.7 too.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh
build=build/$1
scripts/install-deps.sh sessions web

# One process a core, at most 8 (FBEXT_TEST_WORKERS to choose); a file's tests stay together, as
# many share a recording or a server made once for the file.
workers=${FBEXT_TEST_WORKERS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
# The recordings of millions of files run on their own, once (scripts/test-long.sh).
FBEXT_PY3_DIR="$build/py3" python3 -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile \
  --ignore-glob 'tests/sessions/test_long_*.py' tests/sessions

py27=$(pyenv_python 2.7)
site=$(py27_pytest_site)
PYTHONPATH="$site" FBEXT_PY27_DIR="$build/py27" "$py27" -m pytest -q -p no:cacheprovider tests/sessions
