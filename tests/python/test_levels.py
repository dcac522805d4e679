"""levels, read and convert give what kavro2tiff writes, for every kind and scaling."""

import json

import numpy as np
import pytest

import kavro
from conftest import kavro_bytes, run_kavro2tiff, tiff_pixels, write_kavro, chip_samples

# (keywords of kavro.levels, the same switches of kavro2tiff)
SCALINGS = [
    ({}, []),
    ({"enhance": True}, ["-e"]),
    ({"range": (0.5, 9.25)}, ["--range", "0.5:9.25"]),
    ({"range": "0.1:2.5"}, ["--range", "0.1:2.5"]),
    ({"clip": (2, 98)}, ["--clip", "2:98"]),
    ({"clip": (0.5, 99.999)}, ["--clip", "0.5:99.999"]),
    ({"db": True}, ["--db"]),
    ({"db": True, "clip": (1, 99)}, ["--db", "--clip", "1:99"]),
    ({"db": True, "enhance": True}, ["--db", "-e"]),
    ({"range": (1, 3000), "enhance": True}, ["--range", "1:3000", "-e"]),
    ({"bits": 16}, ["--bits", "16"]),
    ({"bits": 16, "clip": (5, 95)}, ["--bits", "16", "--clip", "5:95"]),
    ({"bits": 16, "db": True}, ["--bits", "16", "--db"]),
    ({"bits": 16, "range": (2, 7.5)}, ["--bits", "16", "--range", "2:7.5"]),
]


@pytest.mark.parametrize("options,switches", SCALINGS, ids=lambda v: str(v))
def test_levels_are_the_pixels_kavro2tiff_writes(kinds, tmp_path, options, switches):
    for name, path, samples in kinds:
        out = tmp_path / f"{name}.tif"
        status, _, err = run_kavro2tiff("-i", path, "-o", out, *switches)
        assert status == 0, err
        expected = tiff_pixels(out)
        got = kavro.levels(path, **options)
        assert got.dtype == (np.uint16 if options.get("bits") == 16 else np.uint8)
        assert got.shape == samples.shape
        np.testing.assert_array_equal(got, expected, err_msg=f"{name} {switches}")
        # The same samples as an array, of the same kind.
        kind = {"clutter": "clutter", "target": "target"}.get(name)
        from_array = kavro.levels(samples, kind=kind, **options)
        np.testing.assert_array_equal(from_array, expected, err_msg=f"{name} array {switches}")
        with kavro.open(path) as file:
            np.testing.assert_array_equal(file.levels(**options), expected)


def test_levels_of_a_large_scene_on_several_threads(tmp_path):
    """A scene large enough to be mapped and planned on several threads."""
    rng = np.random.default_rng(5)
    samples = rng.integers(0, 60000, size=(1500, 1600), dtype=np.uint16)
    path = write_kavro(tmp_path / "large.kavro", samples, 4)
    for options, switches in (({}, []), ({"enhance": True}, ["-e"]), ({"clip": (1, 99)},
                                                                       ["--clip", "1:99"])):
        status, _, err = run_kavro2tiff("-i", path, "-o", tmp_path / "large.tif", *switches)
        assert status == 0, err
        expected = tiff_pixels(tmp_path / "large.tif")
        for threads in (0, 1, 4):
            np.testing.assert_array_equal(kavro.levels(path, threads=threads, **options),
                                          expected)


def test_read_gives_the_samples_written(kinds):
    for name, path, samples in kinds:
        with kavro.open(path) as file:
            assert file.shape == samples.shape
            assert file.dtype == samples.dtype
            assert file.kind == {"chip": "target chip", "target": "fullscene target",
                                 "clutter": "fullscene clutter"}[name]
            assert file.data_offset == (512 if name == "chip" else 768)
            assert file.header == {"ValcrinHeaderLength": 512,
                                   "native_header_length": 0 if name == "chip" else 256,
                                   "NumberOfColumns": samples.shape[1],
                                   "NumberOfRows": samples.shape[0],
                                   "RadarMode": 4 if name == "clutter" else 2}
            whole = file.read()
            assert whole.dtype.isnative and whole.flags.c_contiguous
            np.testing.assert_array_equal(whole, samples)
            rows = samples.shape[0]
            for band, expected in ((slice(3, 9), samples[3:9]), ((5, 6), samples[5:6]),
                                   (slice(-4, None), samples[-4:]), ((0, 0), samples[0:0]),
                                   (slice(None, 10**12), samples), ((rows, rows), samples[:0]),
                                   (slice(20, 10), samples[20:10])):
                np.testing.assert_array_equal(file.read(band), expected, err_msg=str(band))


# (keywords of kavro.convert, the same switches)
LAYOUTS = [
    ({}, []),
    ({"enhance": True}, ["-e"]),
    ({"compress": "deflate"}, ["--compress", "deflate"]),
    ({"compress": "zstd:9", "tiles": True}, ["--compress", "zstd:9", "--tiles"]),
    ({"tiles": True, "bits": 16, "db": True}, ["--tiles", "--bits", "16", "--db"]),
    ({"compress": "lzw", "clip": (1, 99)}, ["--compress", "lzw", "--clip", "1:99"]),
]


@pytest.mark.parametrize("options,switches", LAYOUTS, ids=lambda v: str(v))
def test_convert_writes_the_bytes_of_kavro2tiff(kinds, tmp_path, options, switches):
    for name, path, _ in kinds:
        status, _, err = run_kavro2tiff("-i", path, "-o", tmp_path / "cli.tif", *switches)
        assert status == 0, err
        kavro.convert(path, tmp_path / "py.tif", **options)
        assert (tmp_path / "py.tif").read_bytes() == (tmp_path / "cli.tif").read_bytes(), name


def test_convert_copies_the_header_as_h_does(tmp_path):
    path = write_kavro(tmp_path / "c.kavro", chip_samples())
    kavro.convert(path, tmp_path / "c.tif", header=True)
    kavro.convert(path, tmp_path / "d.tif", header=tmp_path / "elsewhere.hdr")
    expected = kavro_bytes(chip_samples())[:512]
    assert (tmp_path / "c.kavro.hdr").read_bytes() == expected
    assert (tmp_path / "elsewhere.hdr").read_bytes() == expected


def test_info_is_what_info_json_prints(kinds, tmp_path):
    odd = tmp_path / "caf\xe9 \udcff.kavro"  # a name that is no UTF-8
    odd.write_bytes((tmp_path / "chip.kavro").read_bytes())
    for path in [p for _, p, _ in kinds] + [str(odd)]:
        status, out, err = run_kavro2tiff("--info", "--json", "-i", path)
        assert status == 0, err
        assert kavro.info(path) == json.loads(out)
