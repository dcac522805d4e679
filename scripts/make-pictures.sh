#!/usr/bin/env bash
# Converts the bundled sample chip plainly and with -e, and turns both TIFFs into the PNGs that
# the README shows (docs/sample_chip.png, docs/sample_chip_enhanced.png), enlarged twice by
# repeating pixels so that no grey level is invented.
#   scripts/make-pictures.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages netpbm

converter=${KAVRO2TIFF:-build/kavro2tiff}
[ -x "$converter" ] || scripts/setup.sh

mkdir -p out/pictures docs
for variant in plain enhanced; do
    options=()
    name=sample_chip
    if [ "$variant" = enhanced ]; then
        options=(-e)
        name=sample_chip_enhanced
    fi
    "$converter" -i examples/sample_chip.kavro -o "out/pictures/$name.tif" "${options[@]}"
    tifftopnm -quiet "out/pictures/$name.tif" | pamenlarge 2 | pnmtopng -compression 9 \
        >"docs/$name.png.new"
    mv "docs/$name.png.new" "docs/$name.png"
    echo "docs/$name.png"
done
