"""Open, read and close leave nothing behind: 100,000 cycles keep the resident memory within
8 MiB of where it stood after 1,000."""

import gc
import os

import kavro
from conftest import chip_samples, write_kavro


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_open_read_close_cycles_hold_no_memory(tmp_path):
    path = write_kavro(tmp_path / "c.kavro", chip_samples(8, 8))
    missing = str(tmp_path / "missing.kavro")

    def cycles(n):
        for i in range(n):
            with kavro.open(path) as file:
                file.read()
            if i % 100 == 0:  # the failure path too
                try:
                    kavro.open(missing)
                except kavro.KavroError:
                    pass

    cycles(1000)
    gc.collect()
    after_1000 = resident_bytes()
    cycles(99000)
    gc.collect()
    grown = resident_bytes() - after_1000
    assert grown < 8 << 20, f"{grown} bytes more after 100,000 cycles"
