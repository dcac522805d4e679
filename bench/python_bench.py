"""The Python module's targets, side by side in one run: File.read against numpy.fromfile (the
floor) and tifffile, kavro.levels on an 8192 x 8192 scene against kavro2tiff into a tmpfs,
8 threads reading against one, and kavro.dask.convert_tree against kavro2tiff-batch. Prints
the median of every measurement and each target as met or MISSED.

    PYTHONPATH=BUILD/python python3 bench/python_bench.py --build BUILD --data FOLDER [--quick]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kavro

HEADER = ("ValcrinHeaderLength= 512\nnative_header_length= {native}\nNumberOfColumns= {columns}\n"
          "NumberOfRows= {rows}\nRadarMode= {mode}\n")


def write_kavro(path, samples, mode=2):
    chip = samples.dtype == np.float32
    native = 0 if chip else 256
    rows, columns = samples.shape
    text = HEADER.format(native=native, columns=columns, rows=rows, mode=mode).encode()
    with open(path, "wb") as out:
        out.write(text.ljust(512, b" ") + b"N" * native)
        out.write(samples.astype(">f4" if chip else ">u2").tobytes())


def median_time(call, runs):
    call()  # warm: the page cache, the imports, the first allocations
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def show(seconds):
    return f"{seconds * 1000:9.2f} ms"


class Targets:
    def __init__(self):
        self.met = self.missed = 0

    def check(self, text, ok):
        print(f"  {'met   ' if ok else 'MISSED'}  {text}")
        if ok:
            self.met += 1
        else:
            self.missed += 1


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    runs = 3 if args.quick else 11
    kavro2tiff = os.path.join(args.build, "kavro2tiff")
    batch = os.path.join(args.build, "kavro2tiff-batch")
    data = args.data
    chips_dir = os.path.join(data, "chips")
    tiffs_dir = os.path.join(data, "chip-tiffs")
    rng = np.random.default_rng(30)
    if not os.path.isdir(chips_dir) or len(os.listdir(chips_dir)) != 1000:
        shutil.rmtree(chips_dir, ignore_errors=True)
        os.makedirs(chips_dir)
        for i in range(1000):
            write_kavro(os.path.join(chips_dir, f"chip{i:04d}.kavro"),
                        rng.gamma(1.5, 2.0, (128, 128)).astype(np.float32))
    chips = sorted(os.path.join(chips_dir, n) for n in os.listdir(chips_dir))
    shutil.rmtree(tiffs_dir, ignore_errors=True)
    subprocess.run([batch, "--no-progress", chips_dir, tiffs_dir], check=True,
                   stderr=subprocess.DEVNULL)
    tiffs = sorted(os.path.join(tiffs_dir, n) for n in os.listdir(tiffs_dir)
                   if n.endswith(".tif"))
    targets = Targets()
    print(f"== The Python module kavro ({os.cpu_count()} cores), median of {runs} runs")

    # 1000 chips: File.read against the floor and against tifffile on their TIFFs.
    def kavro_read():
        for p in chips:
            with kavro.open(p) as f:
                f.read()

    def numpy_floor():
        for p in chips:
            np.fromfile(p, dtype=">f4", offset=512, count=128 * 128).astype("=f4").reshape(
                128, 128)

    read_time = median_time(kavro_read, runs)
    floor_time = median_time(numpy_floor, runs)
    print(f"  1000 chips, kavro.open + File.read     {show(read_time)}")
    print(f"  1000 chips, numpy.fromfile + byte swap {show(floor_time)}  (the floor)")
    try:
        import tifffile

        tiff_time = median_time(lambda: [tifffile.imread(p) for p in tiffs], runs)
        print(f"  1000 TIFFs, tifffile.imread            {show(tiff_time)}")
    except ImportError:
        tiff_time = None
        print("  tifffile is not installed (Debian's python3-tifffile)")
    targets.check(f"File.read over 1000 chips at most 1.2 x numpy.fromfile: "
                  f"{read_time / floor_time:.2f} x", read_time <= 1.2 * floor_time)
    if tiff_time is not None:
        targets.check(f"File.read over 1000 chips at least 4 x faster than tifffile: "
                      f"{tiff_time / read_time:.2f} x", tiff_time >= 4 * read_time)

    # The 8192 x 8192 scene: kavro.levels against kavro2tiff into a tmpfs.
    scene = os.path.join(data, "scene8192.kavro")
    if not os.path.exists(scene) or os.path.getsize(scene) != 768 + 2 * 8192 * 8192:
        write_kavro(scene, rng.integers(0, 60000, (8192, 8192), dtype=np.uint16), 4)
    shm = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        out = os.path.join(shm, "scene.tif")
        levels_time = median_time(lambda: kavro.levels(scene), runs)
        cli_time = median_time(lambda: subprocess.run([kavro2tiff, "-i", scene, "-o", out],
                                                      check=True, stdout=subprocess.DEVNULL),
                               runs)
        same = np.array_equal(kavro.levels(scene), _pixels(out))
    finally:
        shutil.rmtree(shm)
    print(f"  8192 x 8192 scene, kavro.levels        {show(levels_time)}")
    print(f"  8192 x 8192 scene, kavro2tiff to tmpfs {show(cli_time)}")
    targets.check(f"kavro.levels on the 8192^2 scene at most kavro2tiff into a tmpfs: "
                  f"{levels_time / cli_time:.2f} x{'' if same else ' (LEVELS DIFFER)'}",
                  levels_time <= cli_time and same)

    # 8 threads reading the 1000 chips each, against one thread.
    with ThreadPoolExecutor(8) as pool:
        eight_time = median_time(lambda: list(pool.map(lambda _: kavro_read(), range(8))), runs)
    rate_ratio = (8 / eight_time) / (1 / read_time)
    print(f"  8 threads x 1000 chips, File.read      {show(eight_time)}")
    # What the machine gives: the same reads as bare os.pread calls (no GIL held), on one thread
    # and on eight.
    fds = [os.open(p, os.O_RDONLY) for p in chips]
    try:
        def preads():
            for fd in fds:
                os.pread(fd, 128 * 128 * 4, 512)

        pread_one = median_time(preads, runs)
        with ThreadPoolExecutor(8) as pool:
            pread_eight = median_time(lambda: list(pool.map(lambda _: preads(), range(8))), runs)
    finally:
        for fd in fds:
            os.close(fd)
    print(f"  1000 chips, os.pread                   {show(pread_one)}")
    print(f"  8 threads x 1000 chips, os.pread       {show(pread_eight)}  (rate "
          f"{8 * pread_one / pread_eight:.2f} x one thread's: the machine's bound)")
    targets.check(f"8 threads reading 1000 chips each at least 4 x one thread's rate: "
                  f"{rate_ratio:.2f} x", rate_ratio >= 4)

    # A tree of 10,000 chips in 100 folders: convert_tree on a LocalCluster of every core
    # (started before the timing) against kavro2tiff-batch.
    try:
        from distributed import Client, LocalCluster

        from kavro import dask as kavro_dask
    except ImportError:
        print("  dask is not installed (Debian's python3-dask, python3-distributed)")
    else:
        tree = os.path.join(data, "tree")
        if not os.path.isdir(tree):
            for d in range(10):
                shutil.copytree(chips_dir, os.path.join(tree, f"d{d}"), copy_function=os.link)
        work = os.path.join(data, "trees")

        def fresh(name):
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)
            return os.path.join(work, name)

        cores = len(os.sched_getaffinity(0))
        cluster = LocalCluster(n_workers=cores, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
        try:
            tree_runs = max(3, runs // 2)
            batch_time = median_time(lambda: subprocess.run(
                [batch, "--no-progress", tree, fresh("batch")], check=True,
                stderr=subprocess.DEVNULL), tree_runs)
            dask_time = median_time(lambda: kavro_dask.convert_tree(
                tree, fresh("dask"), client, batch=batch), tree_runs)
        finally:
            client.close()
            cluster.close()
        start = time.perf_counter()
        kavro_dask.convert_tree(tree, fresh("dask-own"), batch=batch)
        own_time = time.perf_counter() - start
        shutil.rmtree(work)
        print(f"  10000 chips, kavro2tiff-batch          {show(batch_time)}")
        print(f"  10000 chips, convert_tree ({cores} workers) {show(dask_time)}")
        print(f"  10000 chips, convert_tree starting its own cluster {show(own_time)} (once)")
        targets.check(f"the dask tree on a LocalCluster of all cores at most 1.5 x "
                      f"kavro2tiff-batch: {dask_time / batch_time:.2f} x",
                      dask_time <= 1.5 * batch_time)
    print(f"\n{targets.met} of {targets.met + targets.missed} Python targets met.")
    return 0


def _pixels(path):
    from PIL import Image

    Image.MAX_IMAGE_PIXELS = None
    with Image.open(path) as image:
        return np.array(image)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
