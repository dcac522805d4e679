"""Reads a converter's TIFF back with GDAL and with PIL, as analysis tools would, and prints what
they see for gdal_tiff_test.cpp to compare: the size and type, whether both readers give the expected
levels, the band's scale, offset and unit, the mapping items, and how far each level, unscaled,
lies from the values the map sent to it.

    gdal_read_back.py TIFF LEVELS VALUES PART BITS

LEVELS (uint32), VALUES (float64) and PART (uint8: the sample takes part and lies within MIN..MAX)
hold one entry per pixel, least significant byte first."""

import sys

import numpy as np
from osgeo import gdal
from PIL import Image

gdal.UseExceptions()


def main():
    tiff, levels_path, values_path, part_path, bits = sys.argv[1:6]
    expected = np.fromfile(levels_path, dtype="<u4")
    values = np.fromfile(values_path, dtype="<f8")
    part = np.fromfile(part_path, dtype=np.uint8).astype(bool)

    dataset = gdal.Open(tiff)
    band = dataset.GetRasterBand(1)
    print("size", dataset.RasterXSize, dataset.RasterYSize)
    print("type", gdal.GetDataTypeName(band.DataType))
    levels = band.ReadAsArray().ravel().astype(np.uint32)
    print("gdal levels", "same" if np.array_equal(levels, expected) else "differ")
    with Image.open(tiff) as picture:
        pil = np.asarray(picture).ravel().astype(np.uint32)
    print("pil levels", "same" if np.array_equal(pil, expected) else "differ")

    scale = band.GetScale()
    offset = band.GetOffset()
    print("scale", "none" if scale is None else "%.17g" % scale)
    print("offset", "none" if offset is None else "%.17g" % offset)
    print("unit", band.GetUnitType() or "none")
    metadata = dataset.GetMetadata()
    for key in ("KAVRO_MAPPING", "KAVRO_MIN", "KAVRO_MAX", "KAVRO_RANGE_FROM", "KAVRO_TOP_LEVEL",
                "NumberOfColumns", "RadarMode"):
        print(key, metadata.get(key, "none"))
    if scale is not None and part.any():
        back = levels[part].astype(np.float64) * scale + offset
        worst = np.max(np.abs(back - values[part])) / scale
        slack = 0.01 if bits == "16" else 1e-4
        verdict = "within" if worst <= 0.5 + slack else "beyond (%.6f steps)" % worst
        print("unscaled", verdict, "half a step of", int(part.sum()), "values")


main()
