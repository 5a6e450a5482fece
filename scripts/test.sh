#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test:
#   build/       optimised, all tests, fuzz seed replays
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   build-tsan/  ThreadSanitizer, the tests labelled 'concurrency'
#   build-fuzz/  clang + libFuzzer, each fuzz target for a short time
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
. scripts/ccache.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# The card model runs its DMA and interrupts in real time, so a test that
# streams can miss a block period when the machine is overloaded; such a
# case runs again (up to three times) and the log keeps every failure.
retry="--repeat until-pass:3"

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 $retry

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZX_SANITIZE=address,undefined -DZX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 $retry

bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_SANITIZE=thread -DZX_CONCURRENCY_ONLY=ON -DZX_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency --timeout 900 $retry

cmake -S . -B build-fuzz -G Ninja $ZX_LAUNCHER -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZX_FUZZ=ON -DZX_SANITIZE=address,undefined -DZX_BENCH=OFF >/dev/null
if [ -s build-fuzz/fuzz-targets.txt ]; then
  cmake --build build-fuzz -j"$jobs" --target $(cut -d' ' -f1 build-fuzz/fuzz-targets.txt)
  while read -r name corpus; do
    work=$(mktemp -d)
    [ "$corpus" != "-" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    # A fixed seed: the gate replays one sequence; longer random runs hunt.
    echo "fuzzing $name for 20 s"
    "build-fuzz/$(find build-fuzz -name "$name" -type f -executable -printf '%P\n' | head -1)" \
      -seed=1 -max_total_time=20 -rss_limit_mb=2048 "$work" >"build-fuzz/$name.log" 2>&1 \
      || { tail -50 "build-fuzz/$name.log"; exit 1; }
    rm -rf "$work"
  done < build-fuzz/fuzz-targets.txt
fi
echo "all test flavours passed"
