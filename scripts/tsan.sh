#!/usr/bin/env bash
# Builds the programs and the tests with ThreadSanitizer into build-tsan/ and runs the tests
# that convert with several threads at once, every test file labelled `threads` in
# tests/CMakeLists.txt: the batch (workers, data-set passes, signals), the large conversions
# (pass threads and the writer), the layouts, the pool and its limits. The first data race fails
# the test that met it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
export KAVRO_BUILD_DIR=${KAVRO_TSAN_BUILD_DIR:-build-tsan}
ensure_packages "${test_packages[@]}"
scripts/setup.sh -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_TSAN=ON -DKAVRO_BUILD_BENCHMARKS=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$KAVRO_BUILD_DIR" --output-on-failure -j"$(nproc)" -L threads
