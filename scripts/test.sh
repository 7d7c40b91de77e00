#!/usr/bin/env bash
# Every test: installs what it needs, then builds and runs all suites twice, plain (the build that
# ships) and under AddressSanitizer + UndefinedBehaviorSanitizer with allocation-failure
# injection; builds the wheels and runs the tests on every interpreter from them, the real 2.7
# included; runs the Python suite under valgrind memcheck; runs every fuzz target for a minute;
# and runs the canvas fuzzer and the threaded stress under AddressSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

pytest_suite() {
  FBEXT_PY3_DIR="build/$1/py3" FBEXT_PY27_SO="build/$1/py27/fbext.so" \
    python3 -m pytest -q -p no:cacheprovider tests/python
  scripts/test-sessions.sh "$1"
}

echo "== plain build"
scripts/build.sh plain -DFBEXT_TESTS=ON
ctest --test-dir build/plain --output-on-failure
pytest_suite plain

# memcheck is slow and runs on one core: it goes on beside the stages that follow, which never
# rebuild build/plain, and reports at the end.
echo "== valgrind memcheck, in the background"
scripts/memcheck.sh >build/memcheck-run.log 2>&1 &
memcheck_pid=$!

echo "== recordings of millions of files, in the background"
scripts/test-long.sh plain >build/long-run.log 2>&1 &
long_pid=$!

echo "== every interpreter, from its wheel"
scripts/test-interpreters.sh

echo "== fuzzing, ${FBEXT_FUZZ_SECONDS:-60} s a target"
scripts/fuzz.sh "${FBEXT_FUZZ_SECONDS:-60}"

echo "== sanitizer build"
scripts/build.sh sanitize -DFBEXT_TESTS=ON -DFBEXT_FAULT_INJECTION=ON -DFBEXT_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export FBEXT_SANITIZED=1
# The C++ suites, the 2.7 host included, also run the leak checker.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --test-dir build/sanitize --output-on-failure
# The interpreter is not instrumented: the runtime must come first, and it leaks at exit by design.
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  pytest_suite sanitize
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  scripts/test-py27.sh build/sanitize/py27 build/sanitize/py3
scripts/reentrancy.sh sanitize
scripts/stress.sh sanitize 5

echo "== thread sanitizer build"
scripts/build.sh tsan -DFBEXT_TSAN=ON -DFBEXT_PY27=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/stress.sh tsan 6

echo "== recordings of millions of files"
long_status=0
wait "$long_pid" || long_status=$?
cat build/long-run.log

echo "== valgrind memcheck"
memcheck_status=0
wait "$memcheck_pid" || memcheck_status=$?
cat build/memcheck-run.log
[ "$long_status" -eq 0 ] || exit "$long_status"
exit "$memcheck_status"
