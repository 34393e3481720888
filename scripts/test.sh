#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build,
# then the address and undefined-behaviour sanitizer build, then the thread
# sanitizer build of the concurrency tests. PELLORA_SANITIZERS=0 skips the two
# sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run() {  # run DIR CTEST_ARGS...
  local dir=$1; shift
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

BUILD_DIR=build bash scripts/build.sh
run build

if [[ ${PELLORA_SANITIZERS:-1} != 0 ]]; then
  BUILD_DIR=build-asan bash scripts/build.sh -DPELLORA_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run build-asan
  BUILD_DIR=build-tsan bash scripts/build.sh -DPELLORA_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1 run build-tsan -L concurrency
fi
