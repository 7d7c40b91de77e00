#!/usr/bin/env bash
# The recording tools' suite on the build named by $1 (plain or sanitize): everything on
# Python 3, and the library tests on the real Python 2.7 too. Installs Xvfb, xclock and xterm
# (Debian) and the Python packages the tests use.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/$1

packages=()
for cmd in Xvfb:xvfb xclock:x11-apps xterm:xterm; do
  command -v "${cmd%%:*}" >/dev/null 2>&1 || packages+=("${cmd#*:}")
done
if [ ${#packages[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${packages[@]}" >/dev/null
fi
python3 -c 'import PIL, numpy, mss, av, pygame' 2>/dev/null ||
  python3 -m pip install -q --disable-pip-version-check Pillow numpy mss av pygame

FBEXT_PY3_DIR="$build/py3" python3 -m pytest -q -p no:cacheprovider tests/sessions

python27=${FBEXT_PYTHON27:-$(pyenv root 2>/dev/null || echo /root/.pyenv)/versions/2.7.18/bin/python}
site27=build/py27-site
PYTHONPATH="$site27" "$python27" -c 'import pytest' 2>/dev/null ||
  "$python27" -m pip install -q --disable-pip-version-check --target "$site27" "pytest<5" >/dev/null
PYTHONPATH="$site27" FBEXT_PY27_DIR="$build/py27" \
  "$python27" -m pytest -q -p no:cacheprovider tests/sessions
