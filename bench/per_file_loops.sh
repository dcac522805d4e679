#!/usr/bin/env bash
# A program started once per file by one shell loop per core: the files of LIST, a NUL-separated
# list of "-i INPUT -o OUTPUT" quadruples, are dealt round-robin to the loops. One launcher per
# core spreads the process spawning that a single xargs -P does alone.
#   bench/per_file_loops.sh LIST PROGRAM [ARGUMENTS...]
set -euo pipefail
list=$1
program=$2
shift 2
mapfile -d '' words <"$list"
total=$((${#words[@]} / 4))
# Two plain arrays: a bash array is a list, and one element at a time is what it does fast.
inputs=() outputs=()
for ((i = 0; i < total; i++)); do
    inputs+=("${words[4 * i + 1]}")
    outputs+=("${words[4 * i + 3]}")
done
unset words
jobs=$(nproc)
pids=()
for ((k = 0; k < jobs && k < total; k++)); do
    (
        for ((i = k; i < total; i += jobs)); do
            "$program" -i "${inputs[i]}" -o "${outputs[i]}" "$@"
        done
    ) &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit $status
