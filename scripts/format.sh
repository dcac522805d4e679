#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format, or with --check fails, listing the
# files, where any of them differs from its formatted self.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages clang-format
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp')
if [[ ${1-} == --check ]]; then
  clang-format --dry-run --Werror -- "${files[@]}"
else
  clang-format -i -- "${files[@]}"
fi
