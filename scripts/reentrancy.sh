#!/usr/bin/env bash
# The stress harness of Python code that runs inside calls (tests/reentrancy/stress.py), in the
# real Python 3 and 2.7, SECONDS each (default 15), against build/NAME (default sanitize; its
# sanitizer runtime is preloaded when the build has one). FBEXT_STRESS_SEED repeats a run;
# otherwise each run prints its own seed. The regression cases run in both pytest suites.
#   scripts/reentrancy.sh [NAME] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-sanitize}
seconds=${2:-15}
source scripts/interpreters.sh
python27=$(pyenv_python 2.7)
python3=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a launcher script

preload=""
if readelf -d build/"$name"/py3/fbext*.so | grep -q 'libasan'; then
  preload=$(g++ -print-file-name=libasan.so)
fi
# The interpreters are not instrumented: the runtime must come first, and they leak at exit by design.
run() {
  local flavour=$1
  shift
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="build/$name/$flavour" \
    timeout $((seconds + 300)) "$@"
}
seed=${FBEXT_STRESS_SEED:+--seed $FBEXT_STRESS_SEED}

echo "== stress: Python code inside calls, build/$name in Python 3 and 2.7, $seconds s each"

run py3 "$python3" tests/reentrancy/stress.py --seconds "$seconds" $seed
run py27 "$python27" tests/reentrancy/stress.py --seconds "$seconds" $seed
