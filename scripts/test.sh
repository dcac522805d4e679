#!/usr/bin/env bash
# Sets up, builds (warnings are errors here) with the benchmark programs, which are built but
# not run, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages "${test_packages[@]}"
scripts/setup.sh -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_BUILD_BENCHMARKS=ON
ctest --test-dir "${KAVRO_BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
