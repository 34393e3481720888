#!/usr/bin/env bash
# Long fuzzing campaigns under AFL++ (Debian's afl++ package): builds the
# fuzz driver with afl-g++-fast into build-afl/ (with AddressSanitizer and
# UndefinedBehaviorSanitizer unless PELLORA_AFL_SANITIZE=0) and runs
# afl-fuzz on one target, seeded with the target's seeds and failed inputs,
# until stopped (or for PELLORA_AFL_SECONDS). Findings land in
# fuzz-afl/<target>/; replay one with
#   build-asan/test/fuzz/pellora_fuzz_test --target TARGET --replay FILE
# and keep it in the package's testdata/fuzz/TARGET/ once the reader is mended.
#
#   bash scripts/fuzz-afl.sh TARGET        (targets: the driver's --list)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz-afl.sh TARGET}
if ! command -v afl-g++-fast >/dev/null; then
  apt-get install -y afl++
fi
# Debian 12's afl++ 4.04c ships a GCC plugin that refuses the system's GCC
# 12.2.0 ("GCC and plugin have incompatible versions"): say so and stop
# before a build that cannot work.
probe=$(mktemp -d)
echo 'int main() { return 0; }' >"$probe/p.cpp"
if ! afl-g++-fast "$probe/p.cpp" -o "$probe/p" >"$probe/log" 2>&1; then
  echo "afl-g++-fast cannot build here:" >&2
  sed 's/\x1b\[[0-9;]*m//g' "$probe/log" >&2
  rm -rf "$probe"
  exit 1
fi
rm -rf "$probe"
dir=build-afl
sanitize=()
if [[ ${PELLORA_AFL_SANITIZE:-1} != 0 ]]; then
  sanitize=(-DPELLORA_SANITIZE=address)
  export AFL_USE_ASAN=0  # the build's own flags bring the sanitizers
fi
CC=afl-gcc-fast CXX=afl-g++-fast cmake -S . -B "$dir" -G Ninja -DPELLORA_UNITY=ON -DPELLORA_PCH=OFF \
  "${sanitize[@]}" >/dev/null
cmake --build "$dir" --target pellora_fuzz_test
driver=$dir/test/fuzz/pellora_fuzz_test
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$driver" --target "$target" --dump-seeds "$seeds"
mkdir -p fuzz-afl
time_limit=()
[[ -n ${PELLORA_AFL_SECONDS:-} ]] && time_limit=(-V "$PELLORA_AFL_SECONDS")
AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 \
  afl-fuzz "${time_limit[@]}" -m none -t 20000 -i "$seeds" -o "fuzz-afl/$target" -- "$driver" --target "$target" --afl
