#!/usr/bin/env bash
# Installs the build into a private prefix, then builds the consumer against it twice, through
# the CMake package and through pkg-config, and runs each build.
#   consumer_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name libkavro2tiff.so -printf '%h\n' | head -n1)

expected="4 x 1 at 512, chip 1
samples 0 1 2 3
levels 0 85 170 255
wide 0 21845 43690 65535
status 1, not found 1: Error: Unable to open [$work/chip.kavro.missing] for reading!"
check() {
  local got
  got=$("$@" "$work")
  if [ "$got" != "$expected" ]; then
    printf 'unexpected output of %s:\n%s\n' "$*" "$got" >&2
    exit 1
  fi
}

"$cmake" -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
check "$work/cmake/consumer"
check "$work/cmake/consumer_static"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc_consumer" "$here/consumer.cpp" $(pkg-config --cflags --libs kavro2tiff) \
  -Wl,-rpath,"$libdir"
check "$work/pc_consumer"
# The archive, with what pkg-config names for a static link.
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc_consumer_static" "$here/consumer.cpp" \
  $(pkg-config --cflags kavro2tiff) -Wl,-Bstatic -lkavro2tiff -Wl,-Bdynamic \
  $(pkg-config --static --libs-only-L --libs-only-other kavro2tiff) \
  $(pkg-config --static --libs libtiff-4)
check "$work/pc_consumer_static"
echo "consumer: built and run through the CMake package and pkg-config"
