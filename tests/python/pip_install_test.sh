#!/usr/bin/env bash
# `pip install --no-build-isolation --no-index ./python` into a fresh virtual environment of
# Debian's Python that sees its packages (numpy, pybind11), offline; then the installed module
# converts as the built kavro2tiff does and finds the kavro2tiff-batch installed with it.
#   pip_install_test.sh PYTHON SOURCE_DIR KAVRO2TIFF
set -euo pipefail
python=$1
source_dir=$2
kavro2tiff=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
unset PYTHONPATH KAVRO2TIFF_BATCH
KAVRO_PIP_BUILD_DIR="$work/cmake" PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/venv/bin/pip" install -q --no-build-isolation --no-index "$source_dir/python" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
"$kavro2tiff" -i "$source_dir/examples/sample_chip.kavro" -o "$work/cli.tif" -e
cd "$work"
"$work/venv/bin/python" - "$source_dir/examples/sample_chip.kavro" "$work" <<'PY'
import os, sys
import kavro, kavro.dask
chip, work = sys.argv[1], sys.argv[2]
assert kavro.__file__.startswith(os.path.join(work, "venv")), kavro.__file__
kavro.convert(chip, os.path.join(work, "py.tif"), enhance=True)
with open(os.path.join(work, "py.tif"), "rb") as a, open(os.path.join(work, "cli.tif"), "rb") as b:
    assert a.read() == b.read(), "the installed module converts otherwise"
assert kavro.dask.batch_program().startswith(os.path.join(work, "venv")), kavro.dask.batch_program()
assert os.path.exists(os.path.join(os.path.dirname(kavro.__file__), "py.typed"))
print("installed:", kavro.__file__)
PY
