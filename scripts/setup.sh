#!/usr/bin/env bash
# Installs what the build needs (only the Debian packages that are missing), then configures and
# builds kavro2tiff and its tests in build/.
#   scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
# GDAL (its programs and Python bindings), numpy, PIL and rasterio read the outputs back in the
# tests.
ensure_packages g++ cmake make pkg-config libtiff-dev libgtest-dev groff-base libbenchmark-dev \
    gdal-bin python3-gdal python3-numpy python3-pil python3-rasterio

build=${KAVRO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
