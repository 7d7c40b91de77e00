#!/usr/bin/env bash
# The main job on a bundled example: builds the module, decodes a synthetic screen session, then
# serves it live, records, inspects and pictures the recording.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
scripts/build.sh release
PYTHONPATH=build/release/py3:python python3 examples/demo.py "$@"
# Then the loop a user runs: live source -> record -> info -> snapshot (Pillow writes the PNG)
# -> export to MP4 (PyAV) -> contact sheet.
PYTHONPATH=build/release/py3:python python3 examples/session_demo.py
