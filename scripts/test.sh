#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test:
#   build/       optimised, all tests, fuzz seed replays
#   build-asan/  clang, AddressSanitizer + UndefinedBehaviorSanitizer, all
#                tests; its objects carry libFuzzer's coverage, so the fuzz
#                targets link them and each runs for a short time, as many
#                at once as there are cores
#   build-tsan/  ThreadSanitizer, the tests labelled 'concurrency' and only
#                what they link
# Each phase prints its wall time as it ends; the closing table has them all
# and the total. The first phase that fails ends the run with its status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# Most tests wait on the card model's clock, a machine in another process
# or a time-out far more than they compute (on two cores the plain suite
# kept them 29 % busy, the AddressSanitizer suite 54 %), so twice as many
# run at once as there are cores; those that stream against another
# process run alone all the same (RUN_SERIAL).
test_jobs=$((jobs * 2))
export QT_QPA_PLATFORM=offscreen
# The card model runs its DMA and interrupts in real time, so a test that
# streams can miss a block period when the machine is overloaded; such a
# case runs again (up to three times) and the log keeps every failure.
retry="--repeat until-pass:3"
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)

started=$SECONDS
table=()
span() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
summary() {
  echo "phase times:"
  for row in "${table[@]}"; do echo "  $row"; done
  echo "  $(printf '%-12s' total) $(span $((SECONDS - started)))"
}
# phase NAME COMMAND...: runs one phase (errexit holds inside it) and notes
# its time; a failing phase ends the run.
phase() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "=== $name"
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  table+=("$(printf '%-12s' "$name") $(span $((SECONDS - t0)))$([ $rc -eq 0 ] || echo "  FAILED ($rc)")")
  echo "=== $name: $(span $((SECONDS - t0)))"
  if [ $rc -ne 0 ]; then
    summary
    echo "phase $name failed"
    exit $rc
  fi
}

# fuzz: every target of build-asan/fuzz-targets.txt for 20 s with a fixed
# seed (the gate replays one sequence; longer random runs hunt), as many at
# a time as there are cores. Each runs in its own work folder, where
# libFuzzer leaves any crash-* or slow-unit-* file; a failing target's log
# tail is printed, and every target runs before the phase fails.
fuzz() {
  local list=build-asan/fuzz-targets.txt
  [ -s "$list" ] || return 0
  local out=$root/build-asan/fuzz
  rm -rf "$out"
  mkdir -p "$out"
  local -a names=()
  while read -r name corpus; do
    local exe work=$out/$name
    exe=$(find build-asan -name "$name" -type f -executable -print | head -1)
    [ -n "$exe" ] || { echo "fuzz target $name was not built"; return 1; }
    mkdir -p "$work/corpus"
    [ "$corpus" != "-" ] && cp -r "$corpus"/. "$work/corpus"/ 2>/dev/null || true
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "fuzzing $name for 20 s"
    (
      cd "$work"
      rc=0
      "$root/$exe" -seed=1 -max_total_time=20 -rss_limit_mb=2048 -artifact_prefix="$work/" corpus </dev/null >log 2>&1 || rc=$?
      echo $rc >rc
    ) &
    names+=("$name")
  done <"$list"
  wait
  local failed=0 name
  for name in "${names[@]}"; do
    if [ "$(cat "$out/$name/rc" 2>/dev/null)" != 0 ]; then
      echo "--- fuzz target $name failed:"
      tail -50 "$out/$name/log"
      failed=1
    fi
  done
  return $failed
}

phase deps bash scripts/deps.sh
phase build bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase test ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 600 $retry
phase build-asan bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZX_SANITIZE=address,undefined -DZX_FUZZ=ON -DZX_BENCH=OFF
phase test-asan env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure -j"$test_jobs" --timeout 900 $retry
phase build-tsan bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_SANITIZE=thread \
  -DZX_CONCURRENCY_ONLY=ON -DZX_BENCH=OFF
phase test-tsan env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -L concurrency \
  --timeout 900 $retry
phase fuzz fuzz
summary
echo "all test flavours passed"
