#!/usr/bin/env bash
# Installs what is missing, builds the pellora executable (nothing else: no
# tests, no benchmarks) and starts the daemon. build/ keeps the same
# configuration as scripts/test.sh's plain build, which reuses its objects.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGETS=pellora bash scripts/build.sh
exec build/pellora daemon
