"""Threads side by side give the arrays one thread gives, and the calls let each other run."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kavro
from conftest import chip_samples, scene_samples, write_kavro


def test_eight_threads_give_the_same_arrays(tmp_path):
    paths = [write_kavro(tmp_path / f"c{i}.kavro", chip_samples(seed=i)) for i in range(8)]
    paths += [write_kavro(tmp_path / f"s{i}.kavro", scene_samples(seed=i), 2 + 2 * (i % 2))
              for i in range(8)]
    big = write_kavro(tmp_path / "big.kavro",
                      np.random.default_rng(9).integers(0, 9000, (1200, 1100), np.uint16), 4)
    paths.append(big)

    def everything(path):
        with kavro.open(path) as file:
            return (file.read(), file.read((1, 3)), kavro.levels(path),
                    kavro.levels(path, enhance=True), kavro.levels(path, clip=(1, 99)),
                    kavro.levels(path, bits=16, db=True))

    alone = [everything(p) for p in paths]
    start = threading.Barrier(8)

    def together(i):
        start.wait()
        return [everything(p) for p in paths[i:] + paths[:i]]

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(together, range(8)))
    for i, result in enumerate(results):
        for j, arrays in enumerate(result):
            for got, expected in zip(arrays, alone[(i + j) % len(paths)]):
                np.testing.assert_array_equal(got, expected)


def test_one_open_file_read_by_eight_threads(tmp_path):
    samples = chip_samples(300, 200)
    with kavro.open(write_kavro(tmp_path / "c.kavro", samples)) as file:
        with ThreadPoolExecutor(8) as pool:
            bands = list(pool.map(lambda r: file.read((r, r + 10)), range(0, 290, 10)))
    np.testing.assert_array_equal(np.concatenate(bands), samples[:290])


def test_two_threads_converting_to_one_output(tmp_path):
    """Both conversions finish, and the output is the one TIFF both would write: never a mix."""
    src = write_kavro(tmp_path / "c.kavro", chip_samples(400, 300))
    dst = tmp_path / "out.tif"
    kavro.convert(src, tmp_path / "alone.tif")
    start = threading.Barrier(2)

    def convert(_):
        start.wait()
        for _ in range(20):
            kavro.convert(src, dst)

    with ThreadPoolExecutor(2) as pool:
        list(pool.map(convert, range(2)))
    assert dst.read_bytes() == (tmp_path / "alone.tif").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["alone.tif", "c.kavro", "out.tif"]


def test_the_work_runs_without_the_gil(tmp_path):
    """With a switch interval far longer than the calls, another thread runs Python during a
    call only if the call lets the GIL go: a thread waiting to run must have finished by the
    time one of the calls returns, with no wait of this thread's between them."""
    import sys

    path = write_kavro(tmp_path / "big.kavro",
                       np.random.default_rng(4).integers(0, 60000, (2000, 2000), np.uint16), 2)
    calls = [lambda: kavro.levels(path, clip=(1, 99), threads=1),
             lambda: kavro.open(path).read(),
             lambda: kavro.convert(path, tmp_path / "big.tif", threads=1)]
    interval = sys.getswitchinterval()
    try:
        for call in calls:
            go = threading.Event()
            finished = threading.Event()

            def other():
                go.wait()
                sum(range(1000))
                finished.set()

            thread = threading.Thread(target=other)
            thread.start()
            sys.setswitchinterval(30)
            go.set()
            # However late a loaded machine wakes the other thread, one of the calls lets it
            # run; a call that held the GIL would let none of them.
            for _ in range(100):
                call()
                if finished.is_set():
                    break
            ran_during_the_call = finished.is_set()
            sys.setswitchinterval(interval)
            thread.join()
            assert ran_during_the_call
    finally:
        sys.setswitchinterval(interval)
