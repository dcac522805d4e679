#!/usr/bin/env bash
# Converts every KAVRO file under a folder tree into a TIFF under another, in parallel, keeping
# the relative paths (.tif replaces the extension). Keeps going past files that fail, lists them
# with the converter's message at the end, and exits 1 if any failed.
#
#   scripts/convert-folder.sh [-j JOBS] [-e] [-x PATTERN] [-b KAVRO2TIFF] INPUT_DIR OUTPUT_DIR
#
# The file list is dealt round-robin into JOBS shards, each converted by a shell loop of its own:
# one launcher per core spreads the process spawning, which a single `xargs -P` has to do alone.
set -uo pipefail

me=convert-folder
usage() {
    cat >&2 <<EOF
usage: $me [-j JOBS] [-e] [-x PATTERN] [-b KAVRO2TIFF] INPUT_DIR OUTPUT_DIR
  -j JOBS        conversions running at once (default: the number of cores)
  -e             auto-contrast enhance every image (the converter's -e)
  -x PATTERN     file names to convert, a find -name pattern (default: *.kavro)
  -b KAVRO2TIFF  the converter (default: \$KAVRO2TIFF, else build/kavro2tiff of this
                 source tree, else kavro2tiff on PATH)
Exit status: 0 all converted, 1 some files failed, 2 usage or set-up error.
EOF
    exit 2
}
die() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}

jobs=$(nproc 2>/dev/null || echo 1)
enhance=()
pattern='*.kavro'
converter=${KAVRO2TIFF:-}
while getopts ':j:ex:b:' option; do
    case $option in
        j) jobs=$OPTARG ;;
        e) enhance=(-e) ;;
        x) pattern=$OPTARG ;;
        b) converter=$OPTARG ;;
        :) printf '%s: -%s needs an argument\n' "$me" "$OPTARG" >&2; usage ;;
        *) printf '%s: unknown option -%s\n' "$me" "$OPTARG" >&2; usage ;;
    esac
done
shift $((OPTIND - 1))
(($# == 2)) || usage
input_dir=$1
output_dir=$2
while [[ $input_dir == ?*/ ]]; do input_dir=${input_dir%/}; done
while [[ $output_dir == ?*/ ]]; do output_dir=${output_dir%/}; done

[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "JOBS must be a positive number, not '$jobs'"
[ -d "$input_dir" ] || die "no such folder: $input_dir"
if [ -z "$converter" ]; then
    converter="$(dirname "${BASH_SOURCE[0]}")/../build/kavro2tiff"
    [ -x "$converter" ] || converter=$(command -v kavro2tiff) ||
        die "kavro2tiff not found: build it, put it on PATH, or name it with -b or \$KAVRO2TIFF"
fi
if [ ! -f "$converter" ] || [ ! -x "$converter" ]; then
    die "not an executable file: $converter"
fi
mkdir -p -- "$output_dir" || die "cannot create folder: $output_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/$me.XXXXXX") || die "cannot create a temporary folder"
shards=()
cleanup() {
    ((${#shards[@]})) && kill "${shards[@]}" 2>/dev/null
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Relative paths, sorted so that every run deals the same files to the same shards. A folder
# that find cannot read is reported by find and makes the whole run fail, after the rest.
unreadable=0
(cd -- "$input_dir" && find . -type f -name "$pattern" -print0) >"$work/list" || unreadable=1
mapfile -d '' files < <(LC_ALL=C sort -z "$work/list")
total=${#files[@]}
if ((total == 0)); then
    printf '%s: no files named %s under %s\n' "$me" "$pattern" "$input_dir" >&2
    exit $((unreadable))
fi

# Every output folder is made once, up front, instead of once per file.
declare -A folders=()
for ((i = 0; i < total; i++)); do
    relative=${files[i]#./}
    files[i]=$relative
    [[ $relative == */* ]] && folders["$output_dir/${relative%/*}"]=1
done
if ((${#folders[@]})); then
    printf '%s\0' "${!folders[@]}" | xargs -0 mkdir -p -- || die "cannot create the output folders"
fi

# Converts files shard, shard + jobs, shard + 2 jobs, ... and appends one line per failure to
# its own list: the input, what the converter printed (standard error, or standard output for
# the one message it prints there), and the exit status. A failed file keeps no TIFF, not even
# one left by an earlier run.
convert_shard() {
    local shard=$1 i relative input output stem status message
    local out="$work/out.$shard" err="$work/err.$shard" failures="$work/failed.$shard"
    : >"$failures"
    for ((i = shard; i < total; i += jobs)); do
        relative=${files[i]}
        input="$input_dir/$relative"
        stem=$relative
        [[ ${relative##*/} == ?*.* ]] && stem=${relative%.*}
        output="$output_dir/$stem.tif"
        # The group keeps bash's own note on a converter killed by a signal out of the output.
        { "$converter" -i "$input" -o "$output" "${enhance[@]}" >"$out" 2>"$err"; } 2>/dev/null
        status=$?
        ((status == 0)) && continue
        rm -f -- "$output"
        message=$(tr -s '\n' ' ' <"$err")
        [[ $message == *[![:space:]]* ]] || message=$(grep -v '^done scaling$' "$out" | tr -s '\n' ' ')
        message=${message#"${message%%[![:space:]]*}"}
        message=${message%"${message##*[![:space:]]}"}
        if ((status > 128)); then
            message="${message:+$message; }ended by signal $((status - 128))"
        fi
        printf '%s: %s (exit status %d)\n' "$input" "${message:-no message}" "$status" >>"$failures"
    done
    return 0
}

((jobs > total)) && jobs=$total
for ((shard = 0; shard < jobs; shard++)); do
    convert_shard "$shard" &
    shards+=($!)
done
lost=0
for pid in "${shards[@]}"; do
    wait "$pid" || lost=1
done
shards=()

failed=$(cat "$work"/failed.* | LC_ALL=C sort)
if [ -n "$failed" ] || ((lost || unreadable)); then
    {
        if [ -n "$failed" ]; then
            printf '%s: %d of %d files failed:\n' "$me" "$(printf '%s\n' "$failed" | wc -l)" "$total"
            printf '%s\n' "$failed"
        fi
        if ((lost)); then
            printf '%s: a launcher ended early, so some files may not have been tried\n' "$me"
        fi
        if ((unreadable)); then
            printf '%s: parts of %s could not be searched (see above)\n' "$me" "$input_dir"
        fi
    } >&2
    exit 1
fi
printf '%s: %d files converted into %s\n' "$me" "$total" "$output_dir"
