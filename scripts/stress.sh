#!/usr/bin/env bash
# The stress runs against build/NAME (default sanitize), SECONDS each (default 5), with the
# build's sanitizer runtime preloaded: the canvas fuzzer (tests/stress/canvas_fuzz.py, Python 3)
# and eight threads calling every method (tests/stress/threads.py), in Python 3 and, where the
# build has the 2.7 flavour, in the real 2.7. A ThreadSanitizer build runs the Python 3 threads
# alone. FBEXT_STRESS_SEED repeats a run; otherwise each run prints its own seed.
#   scripts/stress.sh [NAME] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh
name=${1:-sanitize}
seconds=${2:-5}
python3=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself: a launcher script would get the preload too
python27=$(pyenv_python 2.7)
module=$(ls build/"$name"/py3/fbext*.so)
seed=${FBEXT_STRESS_SEED:+--seed $FBEXT_STRESS_SEED}

# The interpreters are not instrumented: the runtime must come first, and they leak at exit by design.
run() {
  PYTHONPATH="build/$name/py3" timeout $((seconds * 3 + 300)) "$python3" "$@" --seconds "$seconds" $seed
}
run27() {
  PYTHONPATH="build/$name/py27" timeout $((seconds * 3 + 300)) "$python27" "$@" --seconds "$seconds" $seed
}

echo "== stress: canvases and threads, build/$name, $seconds s each"
if readelf -d "$module" | grep -q libtsan; then
  LD_PRELOAD=$(g++ -print-file-name=libtsan.so) TSAN_OPTIONS=halt_on_error=1 run tests/stress/threads.py
  exit
fi
preload=""
if readelf -d "$module" | grep -q libasan; then
  preload=$(g++ -print-file-name=libasan.so)
fi
export LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run tests/stress/canvas_fuzz.py
run tests/stress/threads.py
if [ -f build/"$name"/py27/fbext.so ]; then
  run27 tests/stress/threads.py
fi
