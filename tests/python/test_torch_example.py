"""examples/python/torch_dataset.py, where Debian's python3-torch is installed."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kavro
from conftest import chip_samples, write_kavro

EXAMPLE = Path(os.environ.get("KAVRO_SOURCE_DIR", Path(__file__).parents[2])) / "examples/python"


def test_the_dataset_gives_levels_and_magnitudes(tmp_path):
    pytest.importorskip("torch", reason="Debian's python3-torch is not installed")
    sys.path.insert(0, str(EXAMPLE))
    try:
        from torch_dataset import KavroChips
    finally:
        sys.path.remove(str(EXAMPLE))
    for i in range(6):
        write_kavro(tmp_path / f"c{i}.kavro", chip_samples(20, 16, seed=i))
    levels = KavroChips(tmp_path, enhance=True)
    magnitudes = KavroChips(tmp_path, levels=False)
    assert len(levels) == len(magnitudes) == 6
    path = levels.paths[2]
    np.testing.assert_array_equal(levels[2].numpy()[0],
                                  kavro.levels(path, enhance=True).astype(np.float32) / 255)
    np.testing.assert_array_equal(magnitudes[2].numpy()[0], kavro.open(path).read())
    done = subprocess.run([sys.executable, str(EXAMPLE / "torch_dataset.py"), str(tmp_path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("6 chips; batch (4, 1, 20, 16) torch.float32")
