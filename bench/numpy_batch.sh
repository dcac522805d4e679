#!/usr/bin/env bash
# The numpy + PIL script over a folder, the way it runs fastest: the files dealt round-robin to
# one interpreter per core, each converting its share in a loop.
#   bench/numpy_batch.sh INPUT_DIR OUTPUT_DIR
set -euo pipefail
script="$(dirname "${BASH_SOURCE[0]}")/numpy_convert.py"
mapfile -t files < <(find "$1" -name '*.kavro' | LC_ALL=C sort)
mkdir -p "$2"
processes=$(nproc)
pids=()
for ((k = 0; k < processes; k++)); do
    pairs=()
    for ((i = k; i < ${#files[@]}; i += processes)); do
        name=${files[i]##*/}
        pairs+=("${files[i]}" "$2/${name%.kavro}.tif")
    done
    ((${#pairs[@]})) || continue
    /usr/bin/python3 "$script" "${pairs[@]}" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit $status
