#!/usr/bin/env bash
# Builds the two libFuzzer targets with clang, ASan and UBSan into build-fuzz/, writes their seed
# corpora and fuzzes each for half of SECONDS (at least 10 s, per job): kavro_fuzz the whole
# conversion of a KAVRO file, kavro_fuzz_batch the batch converter's readers of the files a user
# may edit (plan, partial counts, file lists, records) and of its command line. Exits non-zero
# on any finding of either; the input that caused it is kept in build-fuzz/artifacts/.
#   scripts/fuzz.sh SECONDS [JOBS]      (JOBS parallel fuzzing processes, default 1)
# The corpora grown by earlier runs (build-fuzz/corpus/ and build-fuzz/corpus-batch/) are reused.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}
share=$((seconds / 2 > 10 ? seconds / 2 : 10))

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
ensure_packages clang libclang-rt-14-dev cmake make pkg-config libtiff-dev

build=${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_WERROR=ON >/dev/null
cmake --build "$build" -j4 --target kavro_fuzz make_fuzz_seeds kavro_fuzz_batch \
  make_batch_fuzz_seeds

"$build"/fuzz/make_fuzz_seeds "$build"/seeds
"$build"/fuzz/make_batch_fuzz_seeds "$build"/seeds-batch
mkdir -p "$build"/corpus "$build"/corpus-batch "$build"/artifacts
cd "$build"

# fuzz TARGET CORPUS SEEDS LIBFUZZER-OPTIONS...: one target for its share of the time; non-zero
# on a finding. Parallel jobs write their reports to fuzz-N.log; the end of any that found
# something is shown.
fuzz() {
  local target=$1 corpus=$2 seeds=$3
  shift 3
  local args=("$corpus" "$seeds" "$@" -max_total_time="$share" -artifact_prefix=artifacts/
              -print_final_stats=1)
  if ((jobs <= 1)); then
    "fuzz/$target" "${args[@]}"
    return
  fi
  rm -f fuzz-*.log
  local status=0 log
  "fuzz/$target" "${args[@]}" -jobs="$jobs" -workers="$jobs" || status=$?
  for log in fuzz-*.log; do
    if grep -qE '^==[0-9]+==ERROR|^SUMMARY|kavro_fuzz(_batch)?: ' "$log"; then
      echo "--- finding of $target in $build/$log:" >&2
      tail -n 40 "$log" >&2
      status=1
    fi
  done
  return "$status"
}

status=0
# Each input is converted twice and written to disk several times: 8 KiB is enough for a probe
# window of 2048 bytes, the headers behind it and a few samples.
fuzz kavro_fuzz corpus seeds -dict="$root"/fuzz/kavro.dict -max_len=8192 -timeout=10 ||
  status=1
# A few KiB hold a plan or a record of many lines, and a long command line.
fuzz kavro_fuzz_batch corpus-batch seeds-batch -dict="$root"/fuzz/batch.dict -max_len=4096 \
  -timeout=10 || status=1
exit "$status"
