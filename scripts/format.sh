#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format, or with --check fails, listing the
# files, where any of them differs from its formatted self. The layout is that of clang-format
# 14, the version Debian 12 ships (package clang-format-14): another version lays out some
# lines otherwise, so the check names its version rather than whatever clang-format is first on
# PATH.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages clang-format-14
format=clang-format-14
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp')
if [[ ${1-} == --check ]]; then
  "$format" --dry-run --Werror -- "${files[@]}"
else
  "$format" -i -- "${files[@]}"
fi
