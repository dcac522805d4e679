"""memmap is a read-only view of the file's own pages, in the file's byte order."""

import mmap
import os

import numpy as np
import pytest

import kavro
from conftest import chip_samples, scene_samples, write_kavro


@pytest.mark.parametrize("samples,mode,dtype", [(chip_samples(), 2, ">f4"),
                                                (scene_samples(), 4, ">u2")])
def test_memmap_shares_the_pages_of_the_file(tmp_path, samples, mode, dtype):
    path = write_kavro(tmp_path / "k.kavro", samples, mode)
    with kavro.open(path) as file:
        view = file.memmap()
        offset = file.data_offset
    assert view.dtype == np.dtype(dtype) and view.shape == samples.shape
    assert not view.flags.writeable
    np.testing.assert_array_equal(view, samples)
    with pytest.raises(ValueError):
        view[0, 0] = 1
    # The view is the file's mapping, not a copy: a write through the file shows in it.
    assert isinstance(view.base, mmap.mmap)
    changed = np.array([[123]], dtype=dtype)
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, changed.tobytes(), offset + view.itemsize * (samples.shape[1] + 2))
    finally:
        os.close(fd)
    assert view[1, 2] == 123
    # The view outlives the File it came from.
    assert view[-1, -1] == samples[-1, -1]


def test_memmap_of_a_closed_file_is_refused(tmp_path):
    file = kavro.open(write_kavro(tmp_path / "k.kavro", chip_samples()))
    file.close()
    assert file.closed
    for call in (file.memmap, file.read, file.levels):
        with pytest.raises(ValueError, match="closed"):
            call()
