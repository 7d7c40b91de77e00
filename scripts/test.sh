#!/usr/bin/env bash
# Every test: installs what it needs, then builds and runs all suites twice: plain (the build
# that ships), and under
# AddressSanitizer + UndefinedBehaviorSanitizer with allocation-failure injection; and checks
# that pip can build the wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run_suites() {
  local name=$1
  ctest --test-dir "build/$name" --output-on-failure
  FBEXT_PY3_DIR="build/$name/py3" FBEXT_PY27_SO="build/$name/py27/fbext.so" \
    python3 -m pytest -q -p no:cacheprovider tests/python
}

echo "== plain build"
scripts/build.sh plain -DFBEXT_TESTS=ON
run_suites plain

echo "== wheel"
scripts/check-wheel.sh

echo "== sanitizer build"
scripts/build.sh sanitize -DFBEXT_TESTS=ON -DFBEXT_FAULT_INJECTION=ON -DFBEXT_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The interpreter is not instrumented: its runtime must come first, and it leaks at exit by design.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export FBEXT_SANITIZED=1
run_suites sanitize
