#!/usr/bin/env bash
# GDAL on a KAVRO file described by a raw VRT: the exact extremes from gdalinfo -mm, then a
# linear -scale onto 0..255 into an 8-bit TIFF: uncompressed in a single strip, or, with a
# fourth word, compressed with GDAL's own strips (deflate) or as its COG driver makes it (cog),
# on every core. That is GDAL's whole conversion, with its own layout.
#   bench/gdal_convert.sh INPUT.vrt ROWS OUTPUT.tif [deflate|cog]
# Like for like: the very levels kavro2tiff made, stored by GDAL in kavro2tiff's layout, with
# as many threads as kavro2tiff takes: strips of ROWS rows with deflate at level 6 and the
# horizontal predictor (same-deflate), or 256 x 256 tiles with reduced images of averages down
# to a tile, the same codec, directories first (same-cog). LEVELS.vrt is a raw VRT of the
# levels of kavro2tiff's uncompressed output (its one strip, read row by row: GDAL would read
# the whole strip again for every block it takes from the TIFF itself).
#   bench/gdal_convert.sh LEVELS.vrt ROWS OUTPUT.tif same-deflate|same-cog THREADS
set -euo pipefail
usage() {
    echo "usage: bench/gdal_convert.sh INPUT.vrt ROWS OUTPUT.tif [deflate|cog]" >&2
    echo "       bench/gdal_convert.sh LEVELS.vrt ROWS OUTPUT.tif same-deflate|same-cog THREADS" >&2
    exit 2
}
case ${4:-} in
same-deflate)
    [ $# -eq 5 ] || usage
    GDAL_NUM_THREADS=$5 gdal_translate -q -co COMPRESS=DEFLATE -co PREDICTOR=2 -co ZLEVEL=6 \
        -co BLOCKYSIZE="$2" -co NUM_THREADS="$5" "$1" "$3"
    exit
    ;;
same-cog)
    [ $# -eq 5 ] || usage
    GDAL_NUM_THREADS=$5 gdal_translate -q -of COG -co BLOCKSIZE=256 -co COMPRESS=DEFLATE \
        -co PREDICTOR=YES -co LEVEL=6 -co RESAMPLING=AVERAGE -co NUM_THREADS="$5" "$1" "$3"
    exit
    ;;
esac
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
    usage
    ;;
esac
