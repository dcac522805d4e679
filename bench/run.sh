#!/usr/bin/env bash
# The benchmark: kavro2tiff against the floor program and the tools users would pick instead
# (ImageMagick, GDAL, a numpy + PIL script), on seeded synthetic inputs, timed with hyperfine
# in one run. Prints the median, the ratio to the floor and the peak resident memory of every
# command, checks every output is an 8-bit greyscale TIFF of the right size, then converts
# 1000 chips as a batch and finally times the stages in-process.
#
#   bench/run.sh [--quick]      (--quick: fewer runs, for trying the script out)
#
# Environment: KAVRO_BENCH_BUILD_DIR (default build-bench), KAVRO_BUILD_JOBS (default 4).
# Installs the missing Debian packages it needs with apt-get.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

quick=0
if [ "${1:-}" = --quick ]; then
    quick=1
elif [ $# -gt 0 ]; then
    echo "usage: bench/run.sh [--quick]" >&2
    exit 2
fi

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages g++ cmake make pkg-config libtiff-dev libbenchmark-dev hyperfine time \
    imagemagick imagemagick-6.q16hdri gdal-bin python3 python3-numpy python3-pil

build=${KAVRO_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_TESTS=OFF \
    -DKAVRO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"${KAVRO_BUILD_JOBS:-4}" \
    --target kavro2tiff kavro_floor kavro_bench_input stages_benchmark >/dev/null
build=$(cd "$build" && pwd)
kavro=$build/kavro2tiff
floor=$build/bench/kavro_floor
python=/usr/bin/python3 # Debian's, which has numpy and PIL, whatever python3 is first on PATH
data=$build/bench-data
out=$data/out
results=$data/results
mkdir -p "$data" "$out" "$results"
rm -f "$results"/*

# Debian's ImageMagick 6 binaries by their full names: a plain `convert` may be something else.
im16=/usr/bin/convert-im6.q16
im_float=/usr/bin/convert-im6.q16hdri
export MAGICK_CONFIGURE_PATH=$root/bench/imagemagick # resource limits for 8192 x 8192
export MAGICK_TEMPORARY_PATH=$data

echo "kavro2tiff: $(file -b "$kavro" | grep -o '[a-z]* linked' | head -1), $(nproc) cores"
uname -sr

# --- Inputs: seeded, so that every run converts the same bytes --------------------------------
make_input() { # kind columns rows seed file
    [ -s "$5" ] || "$build/bench/kavro_bench_input" "$1" "$2" "$3" "$4" "$5"
}
make_input chip 128 128 1 "$data/chip.kavro"
make_input scene 1784 1476 2 "$data/scene.kavro"
make_input scene 8192 8192 3 "$data/scene8k.kavro"
make_input chip 8192 8192 4 "$data/chip8k.kavro"
mkdir -p "$data/chips"
for ((i = 0; i < 1000; i++)); do
    make_input chip 128 128 $((1000 + i)) "$data/chips/chip-$(printf %04d $i).kavro"
done

vrt() { # file columns rows offset type bytes
    cat >"$1.vrt" <<EOF
<VRTDataset rasterXSize="$2" rasterYSize="$3">
  <VRTRasterBand dataType="$5" band="1" subClass="VRTRawRasterBand">
    <SourceFilename relativeToVRT="0">$1</SourceFilename>
    <ImageOffset>$4</ImageOffset>
    <PixelOffset>$6</PixelOffset>
    <LineOffset>$(($2 * $6))</LineOffset>
    <ByteOrder>MSB</ByteOrder>
  </VRTRasterBand>
</VRTDataset>
EOF
}

q() { printf '%q ' "$@"; } # one command line, quoted for hyperfine -N and for eval

# --- One workload: every tool on one input --------------------------------------------------
# workload name, file, kind (chip|scene), columns, rows, runs
workload() {
    local name=$1 file=$2 kind=$3 columns=$4 rows=$5 runs=$6
    local offset type bytes
    if [ "$kind" = chip ]; then
        offset=512 type=Float32 bytes=4
    else
        offset=1536 type=UInt16 bytes=2
    fi
    ((quick)) && runs=3
    vrt "$file" "$columns" "$rows" "$offset" "$type" "$bytes"
    local o=$out/$name
    local -a names=() commands=()
    add() { names+=("$1"); commands+=("$2"); }
    add "floor" "$(q "$floor" -i "$file" -o "$o.floor.tif")"
    if ((columns * rows > 1000000)); then
        add "floor, huge pages" "$(q "$floor" -H -i "$file" -o "$o.floorH.tif")"
    fi
    add "kavro2tiff" "$(q "$kavro" -i "$file" -o "$o.kavro.tif")"
    add "kavro2tiff -e" "$(q "$kavro" -i "$file" -o "$o.kavro-e.tif" -e)"
    if [ "$kind" = chip ]; then
        add "ImageMagick" "$(q "$im_float" -size "${columns}x${rows}+$offset" \
            -define quantum:format=floating-point -depth 32 -endian MSB "gray:$file" \
            -auto-level +define quantum:format -depth 8 -compress none \
            -define "tiff:rows-per-strip=$rows" "$o.im.tif")"
    else
        add "ImageMagick" "$(q "$im16" -size "${columns}x${rows}+$offset" -depth 16 \
            -endian MSB "gray:$file" -auto-level -depth 8 -compress none \
            -define "tiff:rows-per-strip=$rows" "$o.im.tif")"
    fi
    add "GDAL" "$(q bash "$root/bench/gdal_convert.sh" "$file.vrt" "$rows" "$o.gdal.tif")"
    add "numpy + PIL" "$(q "$python" "$root/bench/numpy_convert.py" "$file" "$o.numpy.tif")"

    echo
    echo "== $name: $columns x $rows $kind, $(du -h "$file" | cut -f1), $runs runs each"
    local -a arguments=()
    for ((k = 0; k < ${#names[@]}; k++)); do
        arguments+=(-n "${names[k]}" "${commands[k]}")
    done
    hyperfine -N --style basic --warmup 2 --min-runs "$runs" --export-json "$results/$name.json" \
        "${arguments[@]}" | grep -E '^(Benchmark|  Time)' || true
    for ((k = 0; k < ${#names[@]}; k++)); do
        eval "/usr/bin/time -f %M -o $(q "$results/$name.$k.rss") ${commands[k]}" >/dev/null
    done
    rm -f "$out"/*.aux.xml
    "$python" "$root/bench/check_tiff.py" "$columns" "$rows" "$o".*.tif
    printf '%s\t%s\t%s\n' "$name" "$((columns * rows))" "$kind" >>"$results/workloads.tsv"
}

rm -f "$out"/*.tif
workload "chip 128x128" "$data/chip.kavro" chip 128 128 200
workload "scene 1784x1476" "$data/scene.kavro" scene 1784 1476 40
workload "scene 8192x8192" "$data/scene8k.kavro" scene 8192 8192 10
workload "chip 8192x8192" "$data/chip8k.kavro" chip 8192 8192 10

# --- 1000 chips, all cores ------------------------------------------------------------------
echo
echo "== 1000 chips 128x128, $(nproc) cores"
batch_runs=10
((quick)) && batch_runs=3
if [ -x scripts/convert-folder.sh ]; then
    rm -rf "$out/batch-"*
    hyperfine -N --style basic --warmup 1 --min-runs "$batch_runs" \
        --export-json "$results/batch.json" \
        -n "floor" "$(q scripts/convert-folder.sh -b "$floor" "$data/chips" "$out/batch-floor")" \
        -n "kavro2tiff" "$(q scripts/convert-folder.sh -b "$kavro" "$data/chips" "$out/batch-kavro")" \
        -n "numpy + PIL" "$(q bench/numpy_batch.sh "$data/chips" "$out/batch-numpy")" |
        grep -E '^(Benchmark|  Time)' || true
    for tool in floor kavro numpy; do
        count=$(find "$out/batch-$tool" -name '*.tif' | wc -l)
        [ "$count" -eq 1000 ] || { echo "batch $tool: $count outputs, not 1000" >&2; exit 1; }
        find "$out/batch-$tool" -name '*.tif' -print0 |
            xargs -0 "$python" "$root/bench/check_tiff.py" 128 128
    done
else
    echo "scripts/convert-folder.sh is missing: no batch measurement" >&2
fi

echo
echo "All outputs are 8-bit greyscale TIFFs of the right size."
echo
"$python" "$root/bench/report.py" "$results"

echo
echo "== The stages in-process"
"$build/bench/stages_benchmark" --benchmark_min_time=$( ((quick)) && echo 0.05 || echo 0.5)
