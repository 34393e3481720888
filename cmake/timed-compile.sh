#!/usr/bin/env bash
# Compiler launcher of builds configured with -DPELLORA_COMPILE_TIMES=ON:
# runs the compile (through the rest of the launcher line) and appends its
# processor seconds and its object to compile-times.log in the build
# directory, so that the heaviest translation units can be found whatever
# else the machine runs. A compiler-cache hit records next to nothing.
log=$PWD/compile-times.log
out=?
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  [[ ${args[i]} == -o ]] && out=${args[i + 1]}
done
TIMEFORMAT="%U %S"
{ time "$@" 2>&3; } 3>&2 2>"$log.$$" || rc=$?
read -r user sys <"$log.$$"
rm -f "$log.$$"
awk -v u="$user" -v s="$sys" -v o="$out" 'BEGIN { printf "%.2f %s\n", u + s, o }' >>"$log"
exit "${rc:-0}"
