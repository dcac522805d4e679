#!/usr/bin/env bash
# Sets up, builds, and converts the bundled sample chip verbosely into out/sample_chip.tif.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
mkdir -p out
build/kavro2tiff -i examples/sample_chip.kavro -o out/sample_chip.tif -v
echo "TIFF written to out/sample_chip.tif"
