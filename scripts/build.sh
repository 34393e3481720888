#!/usr/bin/env bash
# Installs what is missing and builds pellora into build/ (or $BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DPELLORA_SANITIZE=address.
# BUILD_TARGETS names the targets to build (default: all); BUILD_TESTS=all
# builds only what the tests run, BUILD_TESTS=LABEL only what the tests of
# that CTest label run (e.g. concurrency).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${BUILD_DIR:-build}
# Compiler-cache hits across clones in other folders: paths are taken
# relative to the repository, and the working directory is not hashed.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Hits for files compiled with a precompiled header (the test binaries').
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# As many compile jobs as Ninja would run (processors + 2), but no more than
# the memory holds: a unity batch of tests under a sanitizer takes up to
# 2.5 GB. CMAKE_BUILD_PARALLEL_LEVEL overrides.
if [[ -z ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]]; then
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  by_memory=$((avail_kb / 2500000))
  jobs=$(($(nproc) + 2))
  ((by_memory < jobs)) && jobs=$by_memory
  ((jobs < 1)) && jobs=1
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
targets=${BUILD_TARGETS:-}
if [[ -n ${BUILD_TESTS:-} ]]; then
  # Test NAME runs the binary of target pellora_NAME_test (cmake/package.cmake);
  # test NAME.SUITE.CASE one case of that binary (the end-to-end tests).
  label=()
  [[ $BUILD_TESTS == all ]] || label=(-L "$BUILD_TESTS")
  targets+=" $(ctest --test-dir "$dir" -N "${label[@]}" |
    sed -n 's/^ *Test *#[0-9]*: \([^.]*\).*$/pellora_\1_test/p' | sort -u | tr '\n' ' ')"
fi
# shellcheck disable=SC2086 # a list of target names
cmake --build "$dir" ${targets:+--target $targets}
