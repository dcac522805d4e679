# shellcheck shell=bash
# Shared by the project's scripts: installs Debian packages, but only those that are missing.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends "${missing[@]}"
}

# What the test suite needs beyond the build: GoogleTest and Google Benchmark, groff for the
# manual pages, GDAL (its programs and Python bindings), numpy, PIL and rasterio, which read the
# outputs back; pybind11 and Python's headers, with which the build makes the Python module
# kavro, and pytest, dask and distributed, which its tests run on.
test_packages=(libgtest-dev libbenchmark-dev groff-base gdal-bin python3-gdal python3-numpy
  python3-pil python3-rasterio python3-dev pybind11-dev python3-pybind11 python3-pytest
  python3-dask python3-distributed)
