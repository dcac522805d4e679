#!/usr/bin/env bash
# Cross-builds kavro2tiff and its whole test suite for s390x, a big-endian CPU, and runs the
# suite under user-mode qemu, with UBSan; warnings are errors.
#   scripts/bigendian.sh [extra cmake arguments]
# Installs only the host packages that are missing (the cross compiler and qemu). The s390x
# libraries are Debian packages downloaded with a private apt state and unpacked into a sysroot
# kept in the user's cache folder; the host's package database and architectures stay as they
# are. Later runs reuse the sysroot.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/lib.sh
. scripts/lib.sh

sysroot=${KAVRO_S390X_SYSROOT:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kavro2tiff-s390x-sysroot}
build=${KAVRO_S390X_BUILD_DIR:-build-s390x}
jobs=$(nproc)
((jobs <= 4)) || jobs=4
# libubsan1 is needed at run time by the sanitized programs; the rest is what the build links.
target_packages="libtiff-dev libgtest-dev libgmock-dev libubsan1"

log() { printf '[bigendian] %s\n' "$*" >&2; }

# Folders this script may delete and rebuild: absent, empty, or carrying its marker file. A
# folder of the user's that KAVRO_S390X_SYSROOT happens to name is refused, never removed.
work_marker=.kavro2tiff-sysroot-work
is_own_folder() { # folder marker
  [[ ! -e $1 && ! -L $1 ]] && return 0
  [[ -d $1 ]] || return 1
  [[ -f $1/$2 ]] || [[ -z $(ls -A -- "$1") ]]
}
refuse_foreign() { # folder marker
  is_own_folder "$1" "$2" && return 0
  log "refusing to replace $1: it exists, is not empty and has no $2 of this script;" \
    "remove it yourself or set KAVRO_S390X_SYSROOT to another folder"
  exit 1
}

# Checked again under the lock before anything is removed; here it fails before any install.
refuse_foreign "$sysroot" .packages
ensure_packages g++-s390x-linux-gnu qemu-user cmake make

# A multiarch install (dpkg --add-architecture) does not work here: the host's libraries come
# partly from the security suite, which has no s390x builds, and Multi-Arch: same packages must
# have the same version on both architectures.
make_sysroot() {
  local work=$sysroot.work
  refuse_foreign "$sysroot" .packages
  refuse_foreign "$work" "$work_marker"
  rm -rf "$work" "$sysroot"
  mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/root"
  : >"$work/$work_marker"
  : >"$work/status" # nothing counts as installed, so the whole dependency closure is fetched
  cat >"$work/apt.conf" <<CONF
APT::Architecture "s390x";
APT::Architectures { "s390x"; };
Dir::State::Lists "$work/lists";
Dir::State::status "$work/status";
Dir::Cache::archives "$work/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
CONF
  APT_CONFIG=$work/apt.conf apt-get update -qq
  # shellcheck disable=SC2086 # the package list is split on purpose
  APT_CONFIG=$work/apt.conf apt-get install -y -qq --download-only --no-install-recommends \
    $target_packages >/dev/null
  local deb link
  for deb in "$work"/archives/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
  done
  # Links such as libz.so -> /lib/s390x-linux-gnu/libz.so.1 are absolute; inside the sysroot
  # they must be relative, or the linker follows them to the host's files.
  while IFS= read -r -d '' link; do
    ln -sfnr "$work/root$(readlink "$link")" "$link"
  done < <(find "$work/root" -lname '/*' -print0)
  printf '%s\n' "$target_packages" >"$work/root/.packages"
  mv "$work/root" "$sysroot"
  rm -rf "$work"
}

mkdir -p "$(dirname "$sysroot")"
exec 9>"$sysroot.lock" # runs side by side build the sysroot once
flock 9
if [[ -f $sysroot/.packages && $(<"$sysroot/.packages") == "$target_packages" ]]; then
  log "s390x sysroot: $sysroot"
else
  log "making the s390x sysroot $sysroot from: $target_packages"
  make_sysroot
fi
flock -u 9

ubsan="-fsanitize=undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/s390x-toolchain.cmake" \
  -DKAVRO_S390X_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$ubsan" -DCMAKE_EXE_LINKER_FLAGS="$ubsan" "$@" >/dev/null
cmake --build "$build" -j"$jobs"
log "running the test suite on s390x under qemu"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
