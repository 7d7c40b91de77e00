#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60), side by side, from the seed corpus in
# tests/fuzz/corpus; new inputs go to build/fuzz/corpus. Fails on any crash, leak of objects,
# inconsistent state or vector/portable difference. A long campaign: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh
CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DFBEXT_FUZZ=ON -DFBEXT_SANITIZE=ON -DFBEXT_PY3=OFF \
  -DFBEXT_PY27=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz >/dev/null

targets=(stream playback calls shrink yuv)
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  (
    status=0
    "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$target-" "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target" \
      >"build/fuzz/$target.log" 2>&1 || status=$?
    echo "$status" >"build/fuzz/$target.status"
  ) &
done
wait

failed=0
for target in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$target.log" | grep -o '[0-9]*$' || echo 0)
  status=$(cat "build/fuzz/$target.status")
  echo "fuzz_$target: ${seconds} s, $runs executions, exit status $status"
  if [ "$status" != 0 ]; then
    failed=1
    grep -E 'ERROR|SUMMARY|fuzz:|Test unit written' "build/fuzz/$target.log" | head -n 20
  fi
done
exit $failed
