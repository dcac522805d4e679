#!/usr/bin/env bash
# The README's everyday commands and its bad-input example, run as they stand in a private
# folder with the built programs first on PATH: each command ends with status 0 and leaves the
# outputs it names, and the example prints what the README shows, with its status.
#   tests/readme_test.sh KAVRO2TIFF KAVRO2TIFF_BATCH [EMULATOR WORDS...]
set -uo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
converter=$(realpath -- "$1")
batch=$(realpath -- "$2")
shift 2
emulator=("$@")
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro2tiff-readme.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
# The programs by their names, as a user's PATH gives them (behind the emulator in a cross
# build).
mkdir "$work/bin"
for pair in "kavro2tiff:$converter" "kavro2tiff-batch:$batch"; do
    name=${pair%%:*}
    program=${pair#*:}
    {
        printf '#!/bin/sh\nexec'
        printf ' %q' "${emulator[@]}" "$program"
        printf ' "$@"\n'
    } >"$work/bin/$name"
    chmod +x "$work/bin/$name"
done
export PATH="$work/bin:$PATH"

# The lines of the block after a marker of the README.
block() {
    awk -v marker="$1" 'index($0, marker) == 1 { marked = 1; next }
        marked && /^```/ { if (inside) exit; inside = 1; next } inside { print }' \
        "$here/../README.md"
}

# The inputs the commands name: the bundled chip, and a tree of it.
cd "$work" || exit 1
cp "$here/../examples/sample_chip.kavro" chip.kavro
mkdir -p data/run1 data/run2
cp chip.kavro data/run1/a.kavro
cp chip.kavro data/run2/b.kavro

mapfile -t commands < <(block '<!-- the everyday commands')
((${#commands[@]} == 4)) || fail "README: ${#commands[@]} everyday commands, not 4"
for command in "${commands[@]}"; do
    bash -c "$command" >"$work/out" 2>"$work/err" || fail "README: status $?: $command: $(<"$work/err")"
done
for made in chip.tif chip.kavro.hdr tiff/run1/a.tif tiff/run2/b.tif; do
    [[ -f $made ]] || fail "README: the everyday commands left no $made"
done
[[ $(tail -n 1 "$work/err") == "kavro2tiff-batch: 0 converted, 2 skipped, 0 failed,"* ]] ||
    fail "README: the rerun with -u did not skip both files: $(<"$work/err")"

# The bad-input example: a 128 x 128 chip with 3968 of its samples.
mapfile -t example < <(block '<!-- the bad input')
[[ ${example[0]-} == '$ '* ]] || fail "README: the bad-input example has no command"
head -c $((512 + 3968 * 4)) chip.kavro >short.kavro
command=${example[0]#\$ }
expected_err=${example[1]-}
expected_status=${example[3]-}
bash -c "$command" >"$work/out" 2>"$work/err"
status=$?
[[ $status == "$expected_status" ]] || fail "README example: status $status, not $expected_status"
[[ $(<"$work/err") == "$expected_err" ]] || fail "README example printed: $(<"$work/err")"
[[ ! -s $work/out && ! -e short.tif ]] || fail "README example: output or a TIFF left"

((failures == 0))
