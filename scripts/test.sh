#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build,
# then the address and undefined-behaviour sanitizer build, then the thread
# sanitizer build of the concurrency tests (only the targets they run).
# PELLORA_SANITIZERS=0 skips the two sanitizer builds; PELLORA_CI_BUILD=1
# (CI) skips the plain build (see below). Each phase prints its wall time,
# and all of them with the total and the compile steps come again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Wall time, and the processor time of the phase's processes (which the
# other work on a shared machine does not inflate).
start=$SECONDS
tick=$(getconf CLK_TCK)
cpu() { awk -v tick="$tick" '{ printf "%d", ($16 + $17) / tick }' "/proc/$$/stat"; }
times=()
phase() {  # phase NAME COMMAND...: runs the command and records its time
  local name=$1 t0=$SECONDS c0 rc=0
  c0=$(cpu)
  shift
  "$@" || rc=$?
  times+=("phase $name: $((SECONDS - t0)) s (cpu $(($(cpu) - c0)) s)")
  echo "${times[-1]}"
  return "$rc"
}
summary() {
  local rc=$?
  # A build still running beside the tests (the script stopped early) stops too.
  if [[ -f build-tsan/build.pid ]]; then
    kill -- "-$(cat build-tsan/build.pid)" 2>/dev/null || true
    rm -f build-tsan/build.pid
  fi
  echo "== times"
  printf '%s\n' "${times[@]}"
  summary_steps
  echo "total: $((SECONDS - start)) s (cpu $(cpu) s)"
  exit "$rc"
}
rm -f build-tsan/build.pid  # left by a run that was killed
trap summary EXIT

# Most tests wait on daemons, fakes and timers: all of them together used
# about a fifth of a processor per test running. So ctest runs four tests at
# once per processor, at most 24, and no more than one per 700 MB of free
# memory (each may start a daemon under a sanitizer); a fuzz target keeps
# its processor busy and counts as four (its PROCESSORS in test/fuzz).
# PELLORA_TEST_JOBS overrides.
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
test_jobs=$((jobs * 4))
((test_jobs > 24)) && test_jobs=24
test_kb=700000  # the most a test takes, in kB
((test_jobs > avail_kb / test_kb)) && test_jobs=$((avail_kb / test_kb))
((test_jobs < jobs)) && test_jobs=$jobs
test_jobs=${PELLORA_TEST_JOBS:-$test_jobs}

run() {  # run DIR CTEST_ARGS...
  local dir=$1
  shift
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@"
}

# build DIR [BUILD_ENV...] -- CMAKE_ARGS...: scripts/build.sh into DIR, its
# output kept in DIR/build-output.log, and the count of objects it compiled
# added to the summary (with the phase's processor time, the cost per step).
# In CI every compile's processor time is logged too (PELLORA_COMPILE_TIMES,
# cmake/timed-compile.sh), and the summary names the heaviest ten units.
compile_times=OFF
[[ ${PELLORA_CI_BUILD:-0} == 1 || ${PELLORA_COMPILE_TIMES:-0} == 1 ]] && compile_times=ON
steps=()
heaviest=()
build() {
  local dir=$1 envs=() rc=0
  shift
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  rm -f "$dir/compile-times.log"
  env BUILD_DIR="$dir" "${envs[@]}" bash scripts/build.sh -DPELLORA_COMPILE_TIMES=$compile_times "$@" 2>&1 |
    tee "$dir/build-output.log" || rc=$?
  record_steps "$dir"
  return "$rc"
}
record_steps() {  # record_steps DIR: the summary's lines of the build in DIR
  local dir=$1
  local step="$dir: $(grep -c 'Building CXX object' "$dir/build-output.log" || true) objects compiled"
  if [[ -s $dir/compile-times.log ]]; then
    step+=" in $(awk '{ s += $1 } END { printf "%d", s }' "$dir/compile-times.log") s of processor time"
    heaviest+=("$dir, the heaviest ten (processor seconds):"
      "$(sort -rn "$dir/compile-times.log" | head -n 10 | sed 's/^/  /')")
  fi
  steps+=("$step")
}
summary_steps() {
  printf 'build steps: %s\n' "${steps[@]}"
  ((${#heaviest[@]} == 0)) || printf '%s\n' "${heaviest[@]}"
}

# PELLORA_CI_BUILD=1 (set by .ci/run): CI builds from a clean clone and
# only checks. It leaves out the plain build and its test run: every test
# runs under AddressSanitizer and UndefinedBehaviorSanitizer, which the
# plain run of the same tests would only repeat. It leaves out the
# benchmarks too (only the plain build compiles them, which this script
# runs by default) and the sanitizer builds' line tables.
ci=${PELLORA_CI_BUILD:-0}
sanitizers=${PELLORA_SANITIZERS:-1}

phase install bash scripts/install-deps.sh
if [[ $ci == 1 && $sanitizers != 0 ]]; then
  echo "== CI: the plain build and its test run are left out (the sanitizer builds run every test), and with them the benchmarks; the sanitizer builds have no line tables"
else
  phase build build build --
  phase test run build
  # The fuzz targets' cost checks (time over input size, and its slope).
  grep -h '^fuzz [a-z_]*: cost' build/Testing/Temporary/LastTest.log || true
fi

if [[ $sanitizers != 0 ]]; then
  san_args=(-DPELLORA_LINE_TABLES=ON)
  [[ $ci == 1 ]] && san_args=(-DPELLORA_LINE_TABLES=OFF)
  phase build-asan build build-asan BUILD_TESTS=all -- -DPELLORA_SANITIZE=address "${san_args[@]}"
  # The end-to-end tests of the thread-sanitizer build run the address
  # build's harness against the thread-sanitizer pellora: the harness only
  # starts the program and talks to it, and compiling it again under the
  # thread checks would check only itself.
  tsan_args=("${san_args[@]}" -DPELLORA_E2E_HARNESS="$PWD/build-asan/test/e2e/pellora_e2e_test")
  # The thread-sanitizer build compiles at the lowest priority beside the
  # address-sanitizer tests, on the processor time their waiting leaves,
  # where the memory holds a build of full width (2.5 GB a compile job, see
  # scripts/build.sh) beside as many tests as ctest runs (700 MB each):
  # else after them. PELLORA_TSAN_BESIDE=1 or 0 decides instead. Its output
  # goes to its own log, shown when it fails.
  beside=${PELLORA_TSAN_BESIDE:-}
  if [[ -z $beside ]]; then
    avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    beside=0
    ((avail_kb >= test_jobs * test_kb + (jobs + 2) * 2500000)) && beside=1
  fi
  tsan_pid=
  if [[ $beside == 1 ]]; then
    mkdir -p build-tsan
    rm -f build-tsan/build.pid build-tsan/compile-times.log
    echo "== build-tsan starts beside test-asan (its output: build-tsan/build-output.log)"
    # In a session of its own, so that a failing run stops it whole. Where
    # the kernel groups processes by session for scheduling (autogroup), a
    # new session gets an equal share of the processors whatever its nice
    # value: the group itself is given the lowest priority.
    (
      t0=$SECONDS
      rc=0
      setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' lowest \
        env BUILD_DIR=build-tsan BUILD_TESTS=concurrency \
        bash scripts/build.sh -DPELLORA_COMPILE_TIMES=$compile_times -DPELLORA_SANITIZE=thread "${tsan_args[@]}" \
        >build-tsan/build-output.log 2>&1 &
      echo $! >build-tsan/build.pid
      wait $! || rc=$?
      rm -f build-tsan/build.pid
      echo "phase build-tsan (beside test-asan): $((SECONDS - t0)) s" >build-tsan/phase-time
      exit "$rc"
    ) &
    tsan_pid=$!
  fi
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 phase test-asan run build-asan
  # The fuzz targets' runs (their executions and failures), which ctest
  # shows only for a failing test.
  grep -h '^fuzz [a-z_]*: ' build-asan/Testing/Temporary/LastTest.log || true
  if [[ -n $tsan_pid ]]; then
    rc=0
    phase build-tsan-rest wait "$tsan_pid" || rc=$?
    times+=("$(cat build-tsan/phase-time 2>/dev/null || echo 'phase build-tsan: no time')")
    record_steps build-tsan
    if [[ $rc != 0 ]]; then
      tail -n 60 build-tsan/build-output.log
      exit "$rc"
    fi
  else
    phase build-tsan build build-tsan BUILD_TESTS=concurrency -- -DPELLORA_SANITIZE=thread "${tsan_args[@]}"
  fi
  TSAN_OPTIONS=halt_on_error=1 phase test-tsan run build-tsan -L concurrency
fi
