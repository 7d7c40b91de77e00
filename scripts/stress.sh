#!/usr/bin/env bash
# The Python 3 stress runs against build/NAME (default sanitize), SECONDS each (default 5), with
# the build's sanitizer runtime preloaded: the canvas fuzzer (tests/stress/canvas_fuzz.py) and
# eight threads calling every method (tests/stress/threads.py). A ThreadSanitizer build runs the
# threads alone. FBEXT_STRESS_SEED repeats a run; otherwise each run prints its own seed.
#   scripts/stress.sh [NAME] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-sanitize}
seconds=${2:-5}
python3=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself: a launcher script would get the preload too
module=$(ls build/"$name"/py3/fbext*.so)
seed=${FBEXT_STRESS_SEED:+--seed $FBEXT_STRESS_SEED}

# The interpreter is not instrumented: the runtime must come first, and it leaks at exit by design.
run() {
  PYTHONPATH="build/$name/py3" timeout $((seconds * 3 + 300)) "$python3" "$@" --seconds "$seconds" $seed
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
