#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine; skips what is already there.
set -euo pipefail

packages=()
dpkg -s libgtest-dev >/dev/null 2>&1 || packages+=(libgtest-dev)
command -v g++ >/dev/null 2>&1 || packages+=(g++)
command -v readelf >/dev/null 2>&1 || packages+=(binutils)
command -v valgrind >/dev/null 2>&1 || packages+=(valgrind)
command -v clang++-14 >/dev/null 2>&1 || packages+=(clang-14)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || packages+=(libclang-rt-14-dev)
if [ ${#packages[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${packages[@]}" >/dev/null
fi

# numpy, Pillow and pygame are the canvases and readers the zero-copy tests paint into and read with.
python3 - <<'PY' || python3 -m pip install -q --disable-pip-version-check pytest cmake ninja numpy pillow pygame
import importlib.util, shutil, sys
modules = ("pytest", "numpy", "PIL", "pygame")
missing = any(importlib.util.find_spec(m) is None for m in modules) or not shutil.which("cmake") or not shutil.which("ninja")
sys.exit(1 if missing else 0)
PY
