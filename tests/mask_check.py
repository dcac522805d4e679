# Reads the mask band of the converter's outputs as GIS tools do, through GDAL and rasterio, and
# says on one line per file what they found:
#   mask_check.py KAVRO DB OUTPUT.tif...
# KAVRO is the input (a 512-byte header, no native header, for chips; 768 bytes for scenes);
# with DB 1 the samples <= 0 have no level either. The full image's mask must be numpy's
# isfinite (and > 0), each reduced image's the 2 x 2 of the one before all valid (edges
# repeated). Tiled outputs also go through GDAL's cloud-optimised GeoTIFF validation.
import re
import sys
import warnings

import numpy as np
from osgeo import gdal
from osgeo_utils.samples import validate_cloud_optimized_geotiff as cog

gdal.UseExceptions()

try:
    import rasterio

    warnings.filterwarnings("ignore", category=rasterio.errors.NotGeoreferencedWarning)
except ImportError:
    rasterio = None


def expected_mask(path, db):
    data = open(path, "rb").read()
    head = data[:512].decode("latin1")
    value = lambda key: int(re.search(key + r"= *(\d+)", head).group(1))
    columns, rows = value("NumberOfColumns"), value("NumberOfRows")
    offset = value("ValcrinHeaderLength") + value("native_header_length")
    if value("RadarMode") == 2:
        samples = np.frombuffer(data, dtype=">f4", count=columns * rows, offset=offset)
        valid = np.isfinite(samples)
    else:
        samples = np.frombuffer(data, dtype=">u2", count=columns * rows, offset=offset)
        valid = np.ones(samples.shape, dtype=bool)
    if db:
        with np.errstate(invalid="ignore"):
            valid &= samples > 0
    return valid.reshape(rows, columns)


def halve(valid):
    h, w = valid.shape
    padded = np.pad(valid, ((0, h % 2), (0, w % 2)), mode="edge")
    return padded[0::2, 0::2] & padded[0::2, 1::2] & padded[1::2, 0::2] & padded[1::2, 1::2]


def main():
    valid = expected_mask(sys.argv[1], sys.argv[2] == "1")
    for path in sys.argv[3:]:
        name = path.rsplit("/", 1)[-1]
        ds = gdal.Open(path)
        band = ds.GetRasterBand(1)
        words = [name + ":"]
        flags = band.GetMaskFlags()
        words.append("per-dataset" if flags == gdal.GMF_PER_DATASET else "flags %d" % flags)
        mask = band.GetMaskBand().ReadAsArray()
        words.append("mask " + ("equal" if np.array_equal(mask, valid * 255) else "DIFFER"))
        reference = valid
        same = True
        for i in range(band.GetOverviewCount()):
            reference = halve(reference)
            overview = band.GetOverview(i)
            same = same and overview.GetMaskFlags() == gdal.GMF_PER_DATASET
            same = same and np.array_equal(overview.GetMaskBand().ReadAsArray(), reference * 255)
        words.append("overviews %d %s" % (band.GetOverviewCount(), "equal" if same else "DIFFER"))
        if band.GetOverviewCount() > 0:
            _, errors, _ = cog.validate(path, full_check=True)
            words.append("cog " + ("valid" if not errors else "INVALID " + "; ".join(errors)))
        ds = None
        if rasterio is not None:
            with rasterio.open(path) as r:
                same = np.array_equal(r.read_masks(1), valid * 255)
                levels = len(r.overviews(1))
            reference = valid
            for level in range(levels):
                reference = halve(reference)
                with rasterio.open(path, overview_level=level) as r:
                    same = same and np.array_equal(r.read_masks(1), reference * 255)
            words.append("rasterio " + ("equal" if same else "DIFFER"))
        print(" ".join(words))


main()
