#!/usr/bin/env bash
# Python code that runs inside calls, in the real interpreters, against build/NAME (default
# sanitize; its sanitizer runtime is preloaded when the build has one): the regression cases on
# Python 2.7 (pytest runs them on 3), then the stress harness on Python 3 and 2.7 for SECONDS
# each (default 15). FBEXT_STRESS_SEED repeats a run; otherwise each run prints its own seed.
#   scripts/reentrancy.sh [NAME] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-sanitize}
seconds=${2:-15}
python27=${FBEXT_PYTHON27:-$(pyenv root 2>/dev/null || echo /root/.pyenv)/versions/2.7.18/bin/python}
python3=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a launcher script
[ -x "$python27" ] || { echo "reentrancy: no Python 2.7 at $python27 (set FBEXT_PYTHON27)" >&2; exit 1; }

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

echo "== Python code inside calls: build/$name in Python 2.7 and 3, $seconds s of stress each"

run py27 "$python27" tests/reentrancy/cases.py
run py3 "$python3" tests/reentrancy/stress.py --seconds "$seconds" $seed
run py27 "$python27" tests/reentrancy/stress.py --seconds "$seconds" $seed
