#!/usr/bin/env bash
# Builds the program and the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (warnings are errors) and runs the whole test suite there: the first memory
# error, leak or undefined behaviour fails the test that met it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
export KAVRO_BUILD_DIR=${KAVRO_SANITIZE_BUILD_DIR:-build-asan}
ensure_packages "${test_packages[@]}"
scripts/setup.sh -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_SANITIZE=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$KAVRO_BUILD_DIR" --output-on-failure -j"$(nproc)"
