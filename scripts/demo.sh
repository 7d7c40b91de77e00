#!/usr/bin/env bash
# The main job on a bundled example: builds the module, then decodes a synthetic screen session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
scripts/build.sh release
PYTHONPATH=build/release/py3:tools python3 examples/demo.py "$@"
