#!/usr/bin/env bash
# GDAL on a KAVRO file described by a raw VRT: the exact extremes from gdalinfo -mm, then a
# linear -scale onto 0..255 into an uncompressed single-strip 8-bit TIFF.
#   bench/gdal_convert.sh INPUT.vrt ROWS OUTPUT.tif
set -euo pipefail
read -r low high < <(gdalinfo -mm "$1" | sed -n 's/.*Computed Min\/Max=\([^,]*\),\(.*\)/\1 \2/p')
gdal_translate -q -ot Byte -scale "$low" "$high" 0 255 -co COMPRESS=NONE -co BLOCKYSIZE="$2" \
    "$1" "$3"
