#!/usr/bin/env bash
# Builds the programs and the tests with ThreadSanitizer into build-tsan/ and runs the tests
# that convert with several threads at once: the batch (workers, data-set passes, signals), the
# large conversions (pass threads and the writer) and the masks (made and compressed on the
# pool). The first data race fails the test that met it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export KAVRO_BUILD_DIR=${KAVRO_TSAN_BUILD_DIR:-build-tsan}
scripts/setup.sh -DKAVRO_WERROR=ON -DKAVRO_TSAN=ON -DKAVRO_BUILD_BENCHMARKS=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$KAVRO_BUILD_DIR" --output-on-failure -j"$(nproc)" \
  -R '^(Batch|RunEnds|OutputLinks|Streaming|Scaling|Pool|Layouts|Mask)'
