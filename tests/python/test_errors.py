"""Every failure class of the converter raises its exception, with kavro2tiff's message and
status."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kavro
from conftest import chip_samples, header_text, kavro_bytes, run_kavro2tiff, write_kavro


def message_of(status, out, err):
    text = err if err else out
    return status, os.fsdecode(text)


def expect(call, kind, status, message):
    with pytest.raises(kind) as caught:
        call()
    error = caught.value
    assert isinstance(error, kavro.KavroError)
    assert error.message == message
    assert error.status == status
    assert str(error) == message.strip(" \n")
    return error


def bad_files(tmp):
    """(name, path, exception class) of files that cannot be opened or are damaged."""
    good = kavro_bytes(chip_samples(6, 6))
    (tmp / "truncated.kavro").write_bytes(good[:-5])
    (tmp / "header_only.kavro").write_bytes(good[:512])
    no_rows = header_text(512, 0, 4, 4, 2).replace(b"NumberOfRows", b"NumberOfLines")
    (tmp / "bad_header.kavro").write_bytes(kavro_bytes(chip_samples(6, 6), header=no_rows))
    zero = header_text(512, 0, 0, 4, 2)
    (tmp / "zero_columns.kavro").write_bytes(kavro_bytes(chip_samples(6, 6), header=zero))
    long_header = header_text(99999999, 0, 4, 4, 2)
    (tmp / "long_header.kavro").write_bytes(kavro_bytes(chip_samples(6, 6), header=long_header))
    (tmp / "empty.kavro").write_bytes(b"")
    (tmp / "folder").mkdir()
    return [
        ("missing", tmp / "missing.kavro", kavro.KavroFileNotFoundError, FileNotFoundError),
        ("missing folder", tmp / "no" / "such.kavro", kavro.KavroFileNotFoundError,
         FileNotFoundError),
        ("a folder", tmp / "folder", kavro.KavroIsADirectoryError, IsADirectoryError),
        ("truncated", tmp / "truncated.kavro", kavro.DamagedFileError, ValueError),
        ("header only", tmp / "header_only.kavro", kavro.DamagedFileError, ValueError),
        ("bad header", tmp / "bad_header.kavro", kavro.DamagedFileError, ValueError),
        ("zero columns", tmp / "zero_columns.kavro", kavro.DamagedFileError, ValueError),
        ("header past the end", tmp / "long_header.kavro", kavro.DamagedFileError, ValueError),
        ("empty", tmp / "empty.kavro", kavro.DamagedFileError, ValueError),
    ]


def test_each_bad_file_fails_every_call_as_kavro2tiff_does(tmp_path):
    for name, path, kind, builtin in bad_files(tmp_path):
        status, message = message_of(*run_kavro2tiff("-i", path, "-o", tmp_path / "out.tif"))
        assert status == 1, name
        for call in (lambda: kavro.open(path), lambda: kavro.levels(path),
                     lambda: kavro.convert(path, tmp_path / "out.tif")):
            error = expect(call, kind, status, message)
            assert isinstance(error, builtin), name
        info_status, info_message = message_of(*run_kavro2tiff("--info", "-i", path))
        expect(lambda: kavro.info(path), kind, info_status, info_message)
        assert not (tmp_path / "out.tif").exists()
        if issubclass(kind, OSError):
            assert error.errno is not None


def test_samples_without_spread_fail_levels_and_convert(tmp_path):
    for samples, mode in ((np.full((5, 6), 7.5, np.float32), 2),
                          (np.zeros((5, 6), np.float32), 2),
                          (np.full((3, 3), 9, np.uint16), 4)):
        path = write_kavro(tmp_path / "flat.kavro", samples, mode)
        status, out, err = run_kavro2tiff("-i", path, "-o", tmp_path / "flat.tif")
        assert (status, err) == (1, b"")
        message = os.fsdecode(out)
        for call in (lambda: kavro.levels(path), lambda: kavro.levels(samples),
                     lambda: kavro.convert(path, tmp_path / "flat.tif")):
            error = expect(call, kavro.DamagedFileError, 1, message)
            assert error.stream == "stdout"
        assert not (tmp_path / "flat.tif").exists()
        kavro.open(path).read()  # the samples themselves read


# (keywords, the switches of kavro2tiff that it refuses with the same message)
USAGE = [
    ({"bits": 7}, ["--bits", "7"]),
    ({"bits": 0}, ["--bits", "0"]),
    ({"range": (float("nan"), 1)}, ["--range", "nan:1"]),
    ({"range": (5, 1)}, ["--range", "5:1"]),
    ({"range": (1, float("inf"))}, ["--range", "1:inf"]),
    ({"range": "1"}, ["--range", "1"]),
    ({"clip": (50, 10)}, ["--clip", "50:10"]),
    ({"clip": (-1, 10)}, ["--clip", "-1:10"]),
    ({"clip": (1, 101)}, ["--clip", "1:101"]),
    ({"clip": "0.0000000001:5"}, ["--clip", "0.0000000001:5"]),
    ({"range": (0, 1), "clip": (1, 2)}, ["--range", "0:1", "--clip", "1:2"]),
    ({"enhance": True, "bits": 16}, ["-e", "--bits", "16"]),
]


@pytest.mark.parametrize("options,switches", USAGE, ids=lambda v: str(v))
def test_options_kavro2tiff_refuses_raise_its_usage_message(tmp_path, options, switches):
    path = write_kavro(tmp_path / "c.kavro", chip_samples(6, 6))
    status, message = message_of(*run_kavro2tiff("-i", path, "-o", tmp_path / "c.tif",
                                                 *switches))
    assert status == 2
    for call in (lambda: kavro.levels(path, **options),
                 lambda: kavro.levels(chip_samples(6, 6), **options),
                 lambda: kavro.convert(path, tmp_path / "c.tif", **options)):
        expect(call, kavro.KavroUsageError, 2, message)


def test_a_compression_kavro2tiff_refuses(tmp_path):
    path = write_kavro(tmp_path / "c.kavro", chip_samples(6, 6))
    status, message = message_of(*run_kavro2tiff("-i", path, "-o", tmp_path / "c.tif",
                                                 "--compress", "gzip"))
    expect(lambda: kavro.convert(path, tmp_path / "c.tif", compress="gzip"),
           kavro.KavroUsageError, status, message)


def test_an_unreadable_file_is_a_permission_error(tmp_path):
    """As an unprivileged user (root reads every file): the check runs in a child that drops
    to nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the child as nobody")
    folder = tmp_path / "open"
    folder.mkdir()
    os.chmod(tmp_path, 0o755)
    os.chmod(folder, 0o777)
    path = write_kavro(folder / "secret.kavro", chip_samples(6, 6))
    os.chmod(path, 0)
    child = f"""
import kavro
try:
    kavro.open({path!r})
except PermissionError as error:
    assert isinstance(error, kavro.KavroPermissionError), type(error)
    print(error.status, repr(error.message))
"""
    env = dict(os.environ)
    for name in ("PYTHONPATH",):
        for part in env.get(name, "").split(os.pathsep):
            if part and not os.access(part, os.R_OK | os.X_OK):
                pytest.skip(f"{part} cannot be read by nobody")

    def drop():
        os.setgid(65534)
        os.setuid(65534)

    done = subprocess.run([sys.executable, "-c", child], capture_output=True, env=env,
                          preexec_fn=drop, cwd="/")
    assert done.returncode == 0, done.stderr
    # kavro2tiff's own message for the file, as the same user.
    cli = subprocess.run([os.environ.get("KAVRO2TIFF", "kavro2tiff"), "-i", path, "-o",
                          str(folder / "o.tif")], capture_output=True, preexec_fn=drop, cwd="/")
    assert done.stdout.decode() == f"1 {os.fsdecode(cli.stderr)!r}\n"


def test_a_nul_in_a_path_is_refused_before_the_system_sees_it(tmp_path):
    path = write_kavro(tmp_path / "c.kavro", chip_samples(6, 6))
    for call in (lambda: kavro.open(path + "\0.other"), lambda: kavro.levels(path + "\0"),
                 lambda: kavro.convert(path, str(tmp_path / "o.tif") + "\0x"),
                 lambda: kavro.info(b"\0")):
        with pytest.raises(kavro.KavroUsageError, match="NUL"):
            call()
    assert not (tmp_path / "o.tif").exists()
