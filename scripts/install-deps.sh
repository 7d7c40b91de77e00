#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine; skips what is already there.
# scripts/install-deps.sh build: only what building the module needs (the demo's share).
set -euo pipefail

packages=()
command -v g++ >/dev/null 2>&1 || packages+=(g++)
if [ "${1:-}" != build ]; then
  dpkg -s libgtest-dev >/dev/null 2>&1 || packages+=(libgtest-dev)
  command -v readelf >/dev/null 2>&1 || packages+=(binutils)
  command -v valgrind >/dev/null 2>&1 || packages+=(valgrind)
  command -v clang++-14 >/dev/null 2>&1 || packages+=(clang-14)
  dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || packages+=(libclang-rt-14-dev)
fi
if [ ${#packages[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${packages[@]}" >/dev/null
fi

# numpy, Pillow and pygame are the canvases and readers the zero-copy tests paint into and read with.
python_packages=(cmake ninja)
[ "${1:-}" = build ] || python_packages+=(pytest numpy pillow pygame)
python3 - "${python_packages[@]}" <<'PY' || python3 -m pip install -q --disable-pip-version-check "${python_packages[@]}"
import importlib.util, shutil, sys
imported_as = {"pillow": "PIL"}
missing = [name for name in sys.argv[1:]
           if not (shutil.which(name) or importlib.util.find_spec(imported_as.get(name, name)))]
sys.exit(1 if missing else 0)
PY
