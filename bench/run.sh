#!/usr/bin/env bash
# The benchmark: kavro2tiff against its floors and against the tools users would pick instead
# (ImageMagick, GDAL, a numpy + PIL script), on seeded synthetic inputs, timed with hyperfine:
# every command of a workload in one hyperfine run, side by side. Prints the median of every
# command, its ratio to the mapped floor, the read floor and the read floor on huge pages, its
# peak resident memory with and without the input's size, and checks that every output is an
# 8-bit greyscale TIFF of the right size (16-bit for --bits 16). Then two batches on all
# cores, 1000 chips and 100 scenes, against the per-file process floor; the 1000 chips into an
# empty folder, a tree of 10,000 chips in 100 folders at the default -j against -j 1, and the
# peak memory per file of a tree of 100,000; then the targets, each marked met, missed or
# skipped; then the Python module's targets (bench/python_bench.py); finally the stages
# in-process.
#
#   bench/run.sh [--quick]      (--quick: three runs of each command, for trying the script out)
#
# Environment: KAVRO_BENCH_BUILD_DIR (default build-bench), KAVRO_BUILD_JOBS (default 4).
# Installs the missing Debian packages it needs with apt-get. Needs about 6 GiB of free disk in
# the build folder; the inputs (about 1.5 GB) stay for the next run, the outputs are removed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
started=$SECONDS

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
    imagemagick imagemagick-6.q16hdri gdal-bin python3 python3-numpy python3-pil git \
    python3-dev pybind11-dev python3-pybind11 python3-tifffile python3-dask python3-distributed

build=${KAVRO_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_TESTS=OFF \
    -DKAVRO_BUILD_BENCHMARKS=ON >/dev/null
targets=(kavro2tiff kavro_floor kavro_mapped_floor kavro_bench_input stages_benchmark)
# The in-process batch converter, once the source tree has it.
known=$(cmake --build "$build" --target help) # whole, so that grep -q cannot cut it short
if grep -qE '(^|[ .:])kavro2tiff-batch$' <<<"$known"; then
    targets+=(kavro2tiff-batch)
fi
# The Python module, where the build makes it (pybind11 installed).
if grep -qE '(^|[ .:])_kavro$' <<<"$known"; then
    targets+=(_kavro)
fi
cmake --build "$build" -j"${KAVRO_BUILD_JOBS:-4}" --target "${targets[@]}" >/dev/null
build=$(cd "$build" && pwd)
kavro=$build/kavro2tiff
batch=$build/kavro2tiff-batch
floor=$build/bench/kavro_floor
mapped=$build/bench/kavro_mapped_floor
python=/usr/bin/python3 # Debian's, which has numpy and PIL, whatever python3 is first on PATH
data=$build/bench-data
out=$data/out
results=$data/results
mkdir -p "$data" "$results"
rm -rf "$out" "${results:?}"/*
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT # the outputs take gigabytes; the inputs are kept for the next run

echo "kavro2tiff: $(file -b "$kavro" | grep -o '[a-z]* linked' | head -1), $(nproc) cores"
uname -sr
df -h "$data" | tail -1 | awk '{print "disk: " $4 " free of " $2 " on " $6}'
free_kib=$(df -Pk "$data" | awk 'NR == 2 {print $4}')
if ((free_kib < 6 * 1024 * 1024)); then
    echo "bench/run.sh: needs about 6 GiB free in $data" >&2
    exit 1
fi

# Debian's ImageMagick 6 binaries by their full names: a plain `convert` may be something else.
im16=/usr/bin/convert-im6.q16
im_float=/usr/bin/convert-im6.q16hdri
export MAGICK_CONFIGURE_PATH=$root/bench/imagemagick # resource limits for the large images
export MAGICK_TEMPORARY_PATH=$data

runs_options() { # full-run runs, warm-up runs
    if ((quick)); then
        echo --runs 3 --warmup 1
    else
        echo --min-runs "$1" --warmup "$2"
    fi
}

q() { printf '%q ' "$@"; } # one command line, quoted for hyperfine -N and for eval

# One hyperfine run over all commands of a workload: its two lines per command (name, mean)
# and its errors; its warnings about outliers are left out, the medians tell.
timed() { # name, full-run runs, warm-up runs, hyperfine's -n NAME COMMAND pairs
    local name=$1 runs=$2 warmup=$3
    shift 3
    # shellcheck disable=SC2046
    hyperfine -N --style basic $(runs_options "$runs" "$warmup") \
        --export-json "$results/$name.json" "$@" 2>&1 |
        grep -E '^(Benchmark|  Time)|[Ee]rror' || true
    if [ ! -s "$results/$name.json" ]; then
        echo "bench/run.sh: $name: hyperfine failed" >&2
        exit 1
    fi
}

# --- Inputs: seeded, so that every run converts the same bytes --------------------------------
# Every scene is a clutter scene (radar mode 4), the kind whose -e counts a histogram.
make_input() { # kind columns rows seed file
    [ -s "$5" ] || "$build/bench/kavro_bench_input" "$1" "$2" "$3" "$4" "$5"
}
make_input chip 128 128 1 "$data/chip.kavro"
make_input scene 1784 1476 2 "$data/scene.kavro"
make_input scene 8192 8192 3 "$data/scene8k.kavro"
make_input chip 8192 8192 4 "$data/chip8k.kavro"
make_input scene 16384 16384 5 "$data/scene16k.kavro"
mkdir -p "$data/chips" "$data/scenes"
for ((i = 0; i < 1000; i++)); do
    make_input chip 128 128 $((1000 + i)) "$data/chips/chip-$(printf %04d $i).kavro"
done
for ((i = 0; i < 100; i++)); do
    make_input scene 1784 1476 $((3000 + i)) "$data/scenes/scene-$(printf %03d $i).kavro"
done

# --- Switches of the analyst's view: measured once the converter takes them -------------------
# A switch counts as taken when the run succeeds and its TIFF differs from the default one
# (a converter that does not know a switch may ignore it).
probe=$data/probe
rm -rf "$probe"
mkdir -p "$probe"
"$kavro" -i "$data/chip.kavro" -o "$probe/default.tif"
analyst=()
for switch in "--range 0:1000" "--db" "--clip 2:98" "--bits 16"; do
    # shellcheck disable=SC2086 # the switch and its value are two words
    if "$kavro" -i "$data/chip.kavro" -o "$probe/switch.tif" $switch >/dev/null 2>&1 &&
        ! cmp -s "$probe/default.tif" "$probe/switch.tif"; then
        analyst+=("$switch")
    else
        echo "note: kavro2tiff does not take $switch yet: its rows are skipped"
    fi
    rm -f "$probe/switch.tif"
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

# --- One workload: every tool on one input --------------------------------------------------
# workload name, file, kind (chip|scene), columns, rows, runs, warm-up runs, [analyst]
workload() {
    local name=$1 file=$2 kind=$3 columns=$4 rows=$5 runs=$6 warmup=$7 with_analyst=${8:-}
    local offset type bytes
    if [ "$kind" = chip ]; then
        offset=512 type=Float32 bytes=4
    else
        offset=1536 type=UInt16 bytes=2
    fi
    vrt "$file" "$columns" "$rows" "$offset" "$type" "$bytes"
    local o=$out/${name// /-}
    local -a names=() commands=()
    add() { names+=("$1"); commands+=("$2"); }
    add "mapped floor" "$(q "$mapped" -i "$file" -o "$o.mapped.tif")"
    add "floor" "$(q "$floor" -i "$file" -o "$o.floor.tif")"
    if ((columns * rows > 1000000)); then
        add "floor -H" "$(q "$floor" -H -i "$file" -o "$o.floorH.tif")"
    fi
    add "kavro2tiff" "$(q "$kavro" -i "$file" -o "$o.kavro.tif")"
    add "kavro2tiff -e" "$(q "$kavro" -i "$file" -o "$o.kavro-e.tif" -e)"
    if [ -n "$with_analyst" ]; then
        local k
        for ((k = 0; k < ${#analyst[@]}; k++)); do
            # Named after the switch: check_tiff.py knows a 16-bit output by "bits16".
            local tag=${analyst[k]//[^a-z0-9]/}
            # shellcheck disable=SC2086
            add "kavro2tiff ${analyst[k]}" \
                "$(q "$kavro" -i "$file" -o "$o.analyst-$tag.tif" ${analyst[k]})"
        done
    fi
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
    # The compressed and tiled layouts, beside GDAL making the same ones: its whole conversion
    # with its own layout, and, like for like, kavro2tiff's own levels (its uncompressed output,
    # made here once) stored in kavro2tiff's layout with as many threads as kavro2tiff takes,
    # also both held to one core.
    local threads strip_rows=$((65536 / columns))
    threads=$(nproc)
    if [ "$name" = "scene 16384x16384" ] || [ "$name" = "scene 8192x8192" ]; then
        # The plain output's strip lies right behind the TIFF header, at byte 8.
        "$kavro" -i "$file" -o "$o.levels.tif" >/dev/null
        vrt "$o.levels.tif" "$columns" "$rows" 8 Byte 1
    fi
    if [ "$name" = "scene 8192x8192" ]; then
        add "kavro2tiff --compress deflate" \
            "$(q "$kavro" -i "$file" -o "$o.deflate.tif" --compress deflate)"
        add "kavro2tiff --compress zstd" "$(q "$kavro" -i "$file" -o "$o.zstd.tif" --compress zstd)"
        add "GDAL deflate" \
            "$(q bash "$root/bench/gdal_convert.sh" "$file.vrt" "$rows" "$o.gdal-deflate.tif" deflate)"
        add "GDAL deflate, same levels and layout" \
            "$(q bash "$root/bench/gdal_convert.sh" "$o.levels.tif.vrt" "$strip_rows" \
                "$o.gdal-same-deflate.tif" same-deflate "$threads")"
        add "kavro2tiff --compress deflate, one core" \
            "$(q taskset -c 0 "$kavro" -i "$file" -o "$o.deflate1.tif" --compress deflate)"
        add "GDAL deflate, same levels and layout, one core" \
            "$(q taskset -c 0 bash "$root/bench/gdal_convert.sh" "$o.levels.tif.vrt" "$strip_rows" \
                "$o.gdal-same-deflate1.tif" same-deflate 1)"
    fi
    if [ "$name" = "scene 16384x16384" ] || [ "$name" = "scene 8192x8192" ]; then
        add "kavro2tiff --tiles --compress deflate" \
            "$(q "$kavro" -i "$file" -o "$o.cog.tif" --tiles --compress deflate)"
        add "GDAL COG deflate" \
            "$(q bash "$root/bench/gdal_convert.sh" "$file.vrt" "$rows" "$o.gdal-cog.tif" cog)"
        add "GDAL COG deflate, same levels and layout" \
            "$(q bash "$root/bench/gdal_convert.sh" "$o.levels.tif.vrt" "$strip_rows" \
                "$o.gdal-same-cog.tif" same-cog "$threads")"
    fi
    add "numpy + PIL" "$(q "$python" "$root/bench/numpy_convert.py" "$file" "$o.numpy.tif")"

    echo
    echo "== $name: $columns x $rows $kind, $(du -h "$file" | cut -f1), $( ((quick)) &&
        echo 3 || echo "at least $runs") runs each"
    local -a arguments=()
    for ((k = 0; k < ${#names[@]}; k++)); do
        arguments+=(-n "${names[k]}" "${commands[k]}")
    done
    timed "$name" "$runs" "$warmup" "${arguments[@]}"
    for ((k = 0; k < ${#names[@]}; k++)); do
        eval "/usr/bin/time -f %M -o $(q "$results/$name.$k.rss") ${commands[k]}" >/dev/null
    done
    rm -f "$out"/*.aux.xml
    local made
    for made in "$o".*.tif; do # the sizes, for the targets on compressed files
        printf '%s\t%s\n' "${made##*/}" "$(stat -c %s "$made")"
    done >"$results/$name.sizes"
    if [ -f "$o.cog.tif" ]; then
        "$python" /usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py \
            -q "$o.cog.tif"
    fi
    "$python" "$root/bench/check_tiff.py" "$columns" "$rows" "$o".*.tif
    rm -f "$o".*.tif
    printf '%s\t%s\t%s\t%s\n' "$name" "$((columns * rows))" "$kind" "$(stat -c %s "$file")" \
        >>"$results/workloads.tsv"
}

workload "chip 128x128" "$data/chip.kavro" chip 128 128 200 2
workload "scene 1784x1476" "$data/scene.kavro" scene 1784 1476 40 2
workload "scene 8192x8192" "$data/scene8k.kavro" scene 8192 8192 10 2
workload "chip 8192x8192" "$data/chip8k.kavro" chip 8192 8192 10 2 analyst
workload "scene 16384x16384" "$data/scene16k.kavro" scene 16384 16384 5 1

# --- Batches on all cores ---------------------------------------------------------------------
# The old folder script, kept from the history of the source tree for the comparison.
folder_script=$build/convert-folder.sh
if ! git -C "$root" show 8268f1e201962df87c453103bf45afd3c6d5f866:scripts/convert-folder.sh \
    >"$folder_script" 2>/dev/null; then
    if [ -f scripts/convert-folder.sh ]; then
        cp scripts/convert-folder.sh "$folder_script"
    else
        rm -f "$folder_script"
        echo "note: the old scripts/convert-folder.sh is not in this tree's history: its rows are skipped"
    fi
fi
if [ ! -x "$batch" ]; then
    echo "note: $batch is not built yet: its rows are skipped"
fi

# Takes the batch converter's --clip once it computes a data-set-wide range (its TIFFs differ).
batch_clip=0
if [ -x "$batch" ]; then
    mkdir -p "$probe/chips"
    cp "$data"/chips/chip-000[0-2].kavro "$probe/chips/"
    if "$batch" --no-progress "$probe/chips" "$probe/plain" >/dev/null 2>&1 &&
        "$batch" --no-progress --clip 2:98 "$probe/chips" "$probe/clip" >/dev/null 2>&1 &&
        ! diff -rq "$probe/plain" "$probe/clip" >/dev/null; then
        batch_clip=1
    else
        echo "note: kavro2tiff-batch does not take --clip 2:98 yet: its row is skipped"
    fi
fi
rm -rf "$probe"

pairs() { # input folder, output folder: the NUL-separated "-i INPUT -o OUTPUT" list
    local file name
    for file in "$1"/*.kavro; do
        name=${file##*/}
        printf -- '-i\0%s\0-o\0%s\0' "$file" "$2/${name%.kavro}.tif"
    done
}

# batch name, input folder, columns, rows, runs, [analyst]
batch_workload() {
    local name=$1 input=$2 columns=$3 rows=$4 runs=$5 with_analyst=${6:-}
    local count jobs tag o=$out/${name// /-}
    count=$(find "$input" -name '*.kavro' | wc -l)
    jobs=$(nproc)
    local -a names=() commands=() folders=()
    add() { names+=("$1"); commands+=("$2"); folders+=("$3"); mkdir -p "$3"; }
    local program
    for program in floor mapped; do
        local binary=$floor label="floor"
        [ $program = mapped ] && binary=$mapped label="mapped floor"
        tag=$o.$program-xargs
        pairs "$input" "$tag" >"$tag.list"
        add "per-file $label, xargs -P $jobs" "$(q xargs -0 -n 4 -P "$jobs" -a "$tag.list" "$binary")" "$tag"
        tag=$o.$program-loops
        pairs "$input" "$tag" >"$tag.list"
        add "per-file $label, a shell loop per core" \
            "$(q bash "$root/bench/per_file_loops.sh" "$tag.list" "$binary")" "$tag"
    done
    tag=$o.kavro-xargs
    pairs "$input" "$tag" >"$tag.list"
    add "kavro2tiff per file, xargs -P $jobs" "$(q xargs -0 -n 4 -P "$jobs" -a "$tag.list" "$kavro")" "$tag"
    if [ -f "$folder_script" ]; then
        add "kavro2tiff, convert-folder.sh" \
            "$(q bash "$folder_script" -b "$kavro" "$input" "$o.folder")" "$o.folder"
    fi
    add "numpy + PIL, one process per core" \
        "$(q bash "$root/bench/numpy_batch.sh" "$input" "$o.numpy")" "$o.numpy"
    if [ -x "$batch" ]; then
        add "kavro2tiff-batch" "$(q "$batch" --no-progress "$input" "$o.batch")" "$o.batch"
        if [ -n "$with_analyst" ] && ((batch_clip)); then
            add "kavro2tiff-batch --clip 2:98" \
                "$(q "$batch" --no-progress --clip 2:98 "$input" "$o.batch-clip")" "$o.batch-clip"
        fi
    fi

    echo
    echo "== $name: $count files of $columns x $rows, $jobs cores, $( ((quick)) &&
        echo 3 || echo "at least $runs") runs each"
    local -a arguments=()
    local k
    for ((k = 0; k < ${#names[@]}; k++)); do
        arguments+=(-n "${names[k]}" "${commands[k]}")
    done
    timed "$name" "$runs" 1 "${arguments[@]}"
    for ((k = 0; k < ${#names[@]}; k++)); do
        local made
        made=$(find "${folders[k]}" -name '*.tif' | wc -l)
        if [ "$made" -ne "$count" ]; then
            echo "$name, ${names[k]}: $made outputs, not $count" >&2
            exit 1
        fi
        find "${folders[k]}" -name '*.tif' -print0 |
            xargs -0 "$python" "$root/bench/check_tiff.py" "$columns" "$rows"
    done
    # The batch's record of what it made (for -u) is no TIFF of its own.
    if [ -d "$o.batch" ] && ! diff -rq -x .kavro2tiff-batch "$o.kavro-xargs" "$o.batch" >&2; then
        echo "$name: kavro2tiff-batch's TIFFs differ from kavro2tiff's" >&2
        exit 1
    fi
    rm -rf "$o".*
    printf '%s\t%s\t%s\n' "$name" "$count" "$((columns * rows))" >>"$results/batches.tsv"
}

batch_workload "1000 chips 128x128" "$data/chips" 128 128 10 analyst
batch_workload "100 scenes 1784x1476" "$data/scenes" 1784 1476 10

# --- Batches into new folders, a tree, and the memory of a large tree -------------------------
# Every run of these writes into a folder made new for it (hyperfine's --prepare empties and makes
# it again, on both sides alike, untimed).
fresh() { q sh -c 'rm -rf "$1" && mkdir -p "$1"' sh "$1"; }

if [ -x "$batch" ]; then
    # 1000 chips into an empty folder: the per-file floors and the batch, side by side.
    name="1000 chips into an empty folder"
    o=$out/fresh
    names=() commands=() prepares=()
    for program in floor mapped; do
        binary=$floor label="floor"
        [ $program = mapped ] && binary=$mapped label="mapped floor"
        pairs "$data/chips" "$o.$program" >"$o.$program.list"
        names+=("per-file $label, a shell loop per core")
        commands+=("$(q bash "$root/bench/per_file_loops.sh" "$o.$program.list" "$binary")")
        prepares+=("$(fresh "$o.$program")")
    done
    names+=("kavro2tiff-batch")
    commands+=("$(q "$batch" --no-progress "$data/chips" "$o.batch")")
    prepares+=("$(fresh "$o.batch")")
    echo
    echo "== $name: 1000 files of 128 x 128, $(nproc) cores, $( ((quick)) &&
        echo 3 || echo "at least 10") runs each"
    arguments=()
    for ((k = 0; k < ${#names[@]}; k++)); do
        arguments+=(--prepare "${prepares[k]}" -n "${names[k]}" "${commands[k]}")
    done
    timed "$name" 10 1 "${arguments[@]}"
    for folder in "$o.floor" "$o.mapped" "$o.batch"; do
        made=$(find "$folder" -name '*.tif' | wc -l)
        if [ "$made" -ne 1000 ]; then
            echo "$name: $made outputs in $folder, not 1000" >&2
            exit 1
        fi
    done
    rm -rf "$o".*
    printf '%s\n' "$name" >>"$results/fresh.tsv"

    # A tree of 10,000 chips in 100 folders (hard links to the 1000 chips): the batch at its
    # default -j against -j 1, each into a new folder.
    tree=$data/tree
    if [ ! -d "$tree" ] || [ "$(find "$tree" -name '*.kavro' | wc -l)" -ne 10000 ]; then
        rm -rf "$tree"
        for ((d = 0; d < 100; d++)); do
            mkdir -p "$tree/d$(printf %02d $d)"
            files=()
            for ((i = d * 10 % 1000; i < d * 10 % 1000 + 100; i++)); do
                files+=("$data/chips/chip-$(printf %04d $((i % 1000))).kavro")
            done
            ln "${files[@]}" "$tree/d$(printf %02d $d)/"
        done
    fi
    name="tree of 10000 chips in 100 folders"
    echo
    echo "== $name, $(nproc) cores, $( ((quick)) && echo 3 || echo "at least 5") runs each"
    timed "$name" 5 1 \
        --prepare "$(fresh "$out/tree-1")" -n "kavro2tiff-batch -j 1" \
        "$(q "$batch" --no-progress -j 1 "$tree" "$out/tree-1")" \
        --prepare "$(fresh "$out/tree-default")" -n "kavro2tiff-batch" \
        "$(q "$batch" --no-progress "$tree" "$out/tree-default")"
    if ! diff -rq -x .kavro2tiff-batch "$out/tree-1" "$out/tree-default" >&2; then
        echo "$name: the TIFFs of -j 1 and of the default -j differ" >&2
        exit 1
    fi
    rm -rf "$out/tree-1" "$out/tree-default"
    printf '%s\n' "$name" >>"$results/tree.tsv"

    # The memory of a tree of 100,000 chips in 100 folders (hard links again): peak resident
    # memory per file of one run into a new folder. The outputs take 1.6 GB and go at once.
    large=$data/large-tree
    if [ ! -d "$large" ] || [ "$(find "$large" -name '*.kavro' | wc -l)" -ne 100000 ]; then
        rm -rf "$large"
        mkdir -p "$large"
        for ((d = 0; d < 100; d++)); do
            cp -al "$data/chips" "$large/d$(printf %02d $d)"
        done
    fi
    echo
    echo "== tree of 100000 chips in 100 folders: peak memory of one run"
    /usr/bin/time -f %M -o "$results/large-tree.rss" "$batch" --no-progress "$large" "$out/large"
    made=$(find "$out/large" -name '*.tif' | wc -l)
    rm -rf "$out/large"
    if [ "$made" -ne 100000 ]; then
        echo "tree of 100000 chips: $made outputs, not 100000" >&2
        exit 1
    fi
    printf '%s\t%s\n' 100000 "$(cat "$results/large-tree.rss")" >>"$results/large-tree.tsv"
fi

echo
echo "All outputs are greyscale TIFFs of the right size, 8-bit (16-bit with --bits 16)."
echo
"$python" "$root/bench/report.py" "$results"

if [ -d "$build/python/kavro" ]; then
    echo
    PYTHONPATH=$build/python DASK_LOGGING__DISTRIBUTED=error "$python" \
        "$root/bench/python_bench.py" --build "$build" --data "$data/python" \
        $( ((quick)) && echo --quick)
fi

echo
echo "== The stages in-process"
"$build/bench/stages_benchmark" --benchmark_min_time="$( ((quick)) && echo 0.05 || echo 0.5)"

echo
echo "bench/run.sh took $((SECONDS - started)) s"
