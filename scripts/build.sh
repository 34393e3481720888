#!/usr/bin/env bash
# Installs what is missing and builds pellora into build/ (or $BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DPELLORA_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${BUILD_DIR:-build}
# Compiler-cache hits across clones in other folders: paths are taken
# relative to the repository, and the working directory is not hashed.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
