"""What a hostile caller hands the calls: odd paths, special files, files that shrink, absurd
arguments, threads racing on one output, too little address space. Each gets an exception
with a message (or the right answer), never a crash or a hang."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kavro
from conftest import chip_samples, run_kavro2tiff, scene_samples, write_kavro


def test_paths_with_dot_dot_and_in_every_form(tmp_path):
    (tmp_path / "sub").mkdir()
    path = write_kavro(tmp_path / "c.kavro", chip_samples())
    odd = str(tmp_path / "sub" / ".." / "sub" / ".." / "c.kavro")
    for form in (odd, odd.encode(), tmp_path / "sub" / ".." / "c.kavro"):
        np.testing.assert_array_equal(kavro.open(form).read(), chip_samples())
    assert kavro.info(odd)["path"] == odd
    with pytest.raises(TypeError):
        kavro.open(None)
    with pytest.raises(kavro.KavroFileNotFoundError):
        kavro.open("")
    assert path


def test_special_files_fail_with_the_converter_messages(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (fifo, "/dev/null", "/dev/zero"):
        status, _, err = run_kavro2tiff("-i", path, "-o", tmp_path / "o.tif")
        for call in (lambda: kavro.open(path), lambda: kavro.levels(path),
                     lambda: kavro.info(path), lambda: kavro.convert(path, tmp_path / "o.tif")):
            with pytest.raises(kavro.KavroError) as caught:
                call()  # a FIFO without a writer must not block
            assert caught.value.message == os.fsdecode(err) and caught.value.status == status


def test_a_file_that_shrinks_after_open(tmp_path):
    samples = scene_samples(300, 200)
    path = write_kavro(tmp_path / "s.kavro", samples, 4)
    file = kavro.open(path)
    os.truncate(path, 768 + 2 * 200 * 100)  # 100 rows left
    message = (f"Error: KAVRO data in [{path}] is too short: 60000 samples expected, 20000 "
               f"available!\n")
    for call in (file.read, lambda: file.read((90, 101)), file.levels,
                 lambda: kavro.convert(path, tmp_path / "o.tif")):
        with pytest.raises(kavro.DamagedFileError) as caught:
            call()
        assert caught.value.message == message
    np.testing.assert_array_equal(file.read((10, 100)), samples[10:100])
    assert not (tmp_path / "o.tif").exists()


def test_a_file_cut_while_levels_are_made_from_its_mapping(tmp_path):
    """The cut lands somewhere in the passes over the mapped samples, or before or after them:
    each run either gives the levels or the short-data message."""
    samples = np.random.default_rng(3).integers(0, 60000, (2500, 2400), np.uint16)
    expected = kavro.levels(samples, clip=(1, 99))
    for rows in (0, 300, 1200, 2400):
        path = write_kavro(tmp_path / "s.kavro", samples, 2)
        go = threading.Event()

        def cut():
            go.wait()
            os.truncate(path, 768 + 2 * 2400 * rows)

        cutter = threading.Thread(target=cut)
        cutter.start()
        try:
            go.set()
            np.testing.assert_array_equal(kavro.levels(path, clip=(1, 99), threads=4), expected)
        except kavro.DamagedFileError as error:
            assert "is too short: 6000000 samples expected" in error.message
        finally:
            cutter.join()


def test_absurd_rows_and_options(tmp_path):
    path = write_kavro(tmp_path / "c.kavro", chip_samples())
    file = kavro.open(path)
    rows = file.shape[0]
    for band in ((0, 10**20), (10**20, 10**20 + 1), (-1, 2), (5, 4), (0, rows + 1)):
        with pytest.raises(kavro.KavroUsageError, match="lie outside"):
            file.read(band)
    for band in ((1.5, 2), "ab", (1, 2, 3), 7):
        with pytest.raises(TypeError):
            file.read(band)
    with pytest.raises(kavro.KavroUsageError, match="steps of 1"):
        file.read(slice(0, 10, 2))
    np.testing.assert_array_equal(file.read(slice(-10**30, 10**30)), chip_samples())
    for options in ({"bits": 7}, {"bits": 8.0}, {"bits": True}, {"threads": -1},
                    {"threads": 10**30}):
        with pytest.raises(kavro.KavroUsageError):
            kavro.levels(path, **options)
    for samples in (np.zeros((0, 4), np.float32), np.zeros((3, 3), np.int32), np.float32(1)):
        with pytest.raises((kavro.KavroUsageError, TypeError)):
            kavro.levels(samples)
    with pytest.raises(ValueError):
        kavro.levels(chip_samples(), kind="clutter")


def test_too_little_address_space_fails_calls_but_never_the_interpreter(tmp_path):
    """Under ulimit -v just above what the interpreter holds, each call either works or raises
    MemoryError (KavroMemoryError among them) or a KavroError: the child always ends its
    script."""
    if "KAVRO_SANITIZED" in os.environ:
        pytest.skip("sanitizer runtimes reserve terabytes of address space")
    scene = write_kavro(tmp_path / "s.kavro", scene_samples(3000, 3000), 4)
    child = textwrap.dedent(f"""
        import resource, numpy as np, kavro
        chip = np.random.default_rng(1).random((2000, 2000), dtype=np.float32)
        calls = [lambda: kavro.levels({scene!r}, clip=(1, 99)),
                 lambda: kavro.levels(chip, db=True),
                 lambda: kavro.open({scene!r}).read(),
                 lambda: kavro.convert({scene!r}, {str(tmp_path / 'o.tif')!r}, compress='zstd',
                                       tiles=True),
                 lambda: kavro.levels({scene!r}, threads=8, enhance=True)]
        with open('/proc/self/statm') as statm:
            held = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (held + EXTRA, held + EXTRA))
        for call in calls:
            try:
                call()
            except (MemoryError, kavro.KavroError):
                pass
        print("ended")
    """)
    for extra in (8, 16, 24, 32, 48, 96):
        done = subprocess.run([sys.executable, "-c", child.replace("EXTRA", str(extra << 20))],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "ended\n"), (extra, done.stderr)
