#!/usr/bin/env bash
# Installs what the build needs (only the Debian packages that are missing), then configures and
# builds kavro2tiff in build/: with its tests when GoogleTest is there, or when the arguments
# ask for them (-DKAVRO_BUILD_TESTS=ON).
#   scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
# Only what building and converting need; the scripts that build the tests (test.sh and the
# sanitizer runs) add the test packages of lib.sh first.
ensure_packages g++ cmake make pkg-config libtiff-dev

build=${KAVRO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
