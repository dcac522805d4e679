#!/usr/bin/env bash
# Converts the bundled sample chip four ways (plainly, with -e, with --db and with --clip 2:98)
# and turns the TIFFs into the PNGs that the README shows (docs/sample_chip*.png), enlarged twice
# by repeating pixels so that no grey level is invented.
#   scripts/make-pictures.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages netpbm

converter=${KAVRO2TIFF:-build/kavro2tiff}
[ -x "$converter" ] || scripts/setup.sh

mkdir -p out/pictures docs
make_picture() {
    local name=$1
    shift
    "$converter" -i examples/sample_chip.kavro -o "out/pictures/$name.tif" "$@"
    tifftopnm -quiet "out/pictures/$name.tif" | pamenlarge 2 | pnmtopng -compression 9 \
        >"docs/$name.png.new"
    mv "docs/$name.png.new" "docs/$name.png"
    echo "docs/$name.png"
}
make_picture sample_chip
make_picture sample_chip_enhanced -e
make_picture sample_chip_db --db
make_picture sample_chip_clip --clip 2:98
