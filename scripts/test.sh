#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build,
# then the address and undefined-behaviour sanitizer build, then the thread
# sanitizer build of the concurrency tests (only the targets they run).
# PELLORA_SANITIZERS=0 skips the two sanitizer builds. Each phase prints its
# wall time, and all of them with the total come again at the end.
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
  echo "== times"
  printf '%s\n' "${times[@]}"
  echo "total: $((SECONDS - start)) s (cpu $(cpu) s)"
  exit "$rc"
}
trap summary EXIT

run() {  # run DIR CTEST_ARGS...
  local dir=$1
  shift
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

# PELLORA_CI_BUILD=1 (set by .ci/run) is a build from scratch that only runs
# the tests: the plain build then compiles in unity batches with line tables
# only, about half the cost of a cold build with one object per file and full
# debug information, which is what a developer's build/ keeps otherwise.
if [[ ${PELLORA_CI_BUILD:-0} == 1 ]]; then
  plain=(-DPELLORA_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
else
  plain=(-DPELLORA_UNITY=OFF -UCMAKE_CXX_FLAGS_RELWITHDEBINFO)
fi

phase install bash scripts/install-deps.sh
phase build env BUILD_DIR=build bash scripts/build.sh "${plain[@]}"
phase test run build
# The fuzz targets' cost checks (time over input size, and its slope).
grep -h '^fuzz [a-z_]*: cost' build/Testing/Temporary/LastTest.log || true

if [[ ${PELLORA_SANITIZERS:-1} != 0 ]]; then
  phase build-asan env BUILD_DIR=build-asan BUILD_TESTS=all bash scripts/build.sh -DPELLORA_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 phase test-asan run build-asan
  # The fuzz targets' runs (their executions and failures), which ctest
  # shows only for a failing test.
  grep -h '^fuzz [a-z_]*: ' build-asan/Testing/Temporary/LastTest.log || true
  phase build-tsan env BUILD_DIR=build-tsan BUILD_TESTS=concurrency bash scripts/build.sh -DPELLORA_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1 phase test-tsan run build-tsan -L concurrency
fi
