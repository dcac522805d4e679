#!/usr/bin/env bash
# Builds the libFuzzer target with clang, ASan and UBSan into build-fuzz/, writes the seed corpus
# and fuzzes the whole conversion for SECONDS (per job). Exits non-zero on any finding; the
# input that caused it is kept in build-fuzz/artifacts/.
#   scripts/fuzz.sh SECONDS [JOBS]      (JOBS parallel fuzzing processes, default 1)
# The corpus grown by earlier runs (build-fuzz/corpus/) is reused.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages clang libclang-rt-14-dev cmake make pkg-config libtiff-dev

build=${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_WERROR=ON >/dev/null
cmake --build "$build" -j4 --target kavro_fuzz make_fuzz_seeds

"$build"/fuzz/make_fuzz_seeds "$build"/seeds
mkdir -p "$build"/corpus "$build"/artifacts
cd "$build"
# Each input is converted twice and written to disk several times: 8 KiB is enough for a probe
# window of 2048 bytes, the headers behind it and a few samples.
args=(corpus seeds -dict="$root"/fuzz/kavro.dict -max_len=8192 -timeout=10
      -max_total_time="$seconds" -artifact_prefix=artifacts/ -print_final_stats=1)
if ((jobs <= 1)); then
  exec fuzz/kavro_fuzz "${args[@]}"
fi
# Parallel jobs write their reports to fuzz-N.log; show the end of any that found something.
rm -f fuzz-*.log
status=0
fuzz/kavro_fuzz "${args[@]}" -jobs="$jobs" -workers="$jobs" || status=$?
for log in fuzz-*.log; do
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY|kavro_fuzz: ' "$log"; then
    echo "--- finding in $build/$log:" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
