#!/usr/bin/env bash
# Sets up, builds (warnings are errors here), and runs the whole test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh -DKAVRO_WERROR=ON
ctest --test-dir "${KAVRO_BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
