#!/usr/bin/env bash
# Runs tests/py27 in the real Python 2.7 under pytest 4.6 (see py27_pytest_site):
# scripts/test-py27.sh PY27_DIR PY3_DIR, the folders holding each flavour (PY3_DIR may be empty
# when python3 has the module installed; FBEXT_PY3 names another python3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh
py27=$(pyenv_python 2.7)
site=$(py27_pytest_site)
FBEXT_PY27_DIR=$1 FBEXT_PY3_DIR=$2 FBEXT_PY3=${FBEXT_PY3:-python3} PYTHONPATH=$site \
  "$py27" -m pytest -q -p no:cacheprovider tests/py27
