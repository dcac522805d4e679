# Reads the converter's outputs as GIS and imaging tools do, through GDAL and PIL, and says on
# one line per file what they found:
#   gdal_check.py PLAIN.tif OUTPUT.tif...
# PLAIN is the plain conversion of the same samples; every output's full image must hold its
# levels, and each reduced image the 2 x 2 means (rounded half up, edges repeated) of the image
# before. Tiled outputs also go through GDAL's cloud-optimised GeoTIFF validation.
import sys

import numpy as np
from osgeo import gdal
from osgeo_utils.samples import validate_cloud_optimized_geotiff as cog
from PIL import Image

gdal.UseExceptions()


def halve(levels):
    h, w = levels.shape
    padded = np.pad(levels.astype(np.uint32), ((0, h % 2), (0, w % 2)), mode="edge")
    total = padded[0::2, 0::2] + padded[0::2, 1::2] + padded[1::2, 0::2] + padded[1::2, 1::2]
    return ((total + 2) // 4).astype(np.uint8)


def main():
    plain = np.array(Image.open(sys.argv[1]))
    for path in sys.argv[2:]:
        name = path.rsplit("/", 1)[-1]
        ds = gdal.Open(path)
        band = ds.GetRasterBand(1)
        levels = band.ReadAsArray()
        words = [name + ":", gdal.GetDataTypeName(band.DataType), "%dx%d" % (ds.RasterXSize, ds.RasterYSize)]
        words.append("levels " + ("equal" if np.array_equal(levels, plain) else "DIFFER"))
        structure = ds.GetMetadata("IMAGE_STRUCTURE")
        words.append(structure.get("COMPRESSION", "NONE").lower())
        words.append("predictor " + structure.get("PREDICTOR", "1"))
        words.append("blocks %dx%d" % tuple(band.GetBlockSize()))
        reference = plain
        same = True
        for i in range(band.GetOverviewCount()):
            reference = halve(reference)
            same = same and np.array_equal(band.GetOverview(i).ReadAsArray(), reference)
        words.append("overviews %d %s" % (band.GetOverviewCount(), "equal" if same else "DIFFER"))
        if band.GetBlockSize()[0] != ds.RasterXSize:
            warnings, errors, _ = cog.validate(ds, full_check=True)
            words.append("cog " + ("valid" if not errors else "INVALID " + "; ".join(errors)))
        ds = None
        with Image.open(path) as image:
            words.append("pil " + ("equal" if np.array_equal(np.array(image), plain) else "DIFFER"))
        print(" ".join(words))


if __name__ == "__main__":
    main()
