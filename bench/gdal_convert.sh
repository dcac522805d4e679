#!/usr/bin/env bash
# GDAL on a KAVRO file described by a raw VRT: the exact extremes from gdalinfo -mm, then a
# linear -scale onto 0..255 into an 8-bit TIFF: uncompressed in a single strip, or, with a
# fourth word, as kavro2tiff's --compress deflate or --tiles --compress deflate make it, on
# every core.
#   bench/gdal_convert.sh INPUT.vrt ROWS OUTPUT.tif [deflate|cog]
set -euo pipefail
read -r low high < <(gdalinfo -mm "$1" | sed -n 's/.*Computed Min\/Max=\([^,]*\),\(.*\)/\1 \2/p')
case ${4:-} in
"")
    gdal_translate -q -ot Byte -scale "$low" "$high" 0 255 -co COMPRESS=NONE \
        -co BLOCKYSIZE="$2" "$1" "$3"
    ;;
deflate)
    gdal_translate -q -ot Byte -scale "$low" "$high" 0 255 -co COMPRESS=DEFLATE \
        -co PREDICTOR=2 -co NUM_THREADS=ALL_CPUS "$1" "$3"
    ;;
cog)
    gdal_translate -q -of COG -ot Byte -scale "$low" "$high" 0 255 -co COMPRESS=DEFLATE \
        -co PREDICTOR=YES -co NUM_THREADS=ALL_CPUS "$1" "$3"
    ;;
*)
    echo "usage: bench/gdal_convert.sh INPUT.vrt ROWS OUTPUT.tif [deflate|cog]" >&2
    exit 2
    ;;
esac
