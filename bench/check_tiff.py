"""Checks that every FILE is a readable 8-bit greyscale TIFF of COLUMNS x ROWS pixels; a FILE
whose name holds "bits16" is a 16-bit one.

    /usr/bin/python3 bench/check_tiff.py COLUMNS ROWS FILE...
"""
import sys

from PIL import Image


def main(arguments):
    Image.MAX_IMAGE_PIXELS = None  # the benchmark's own outputs, 16384 x 16384 among them
    columns, rows = int(arguments[0]), int(arguments[1])
    bad = 0
    for name in arguments[2:]:
        try:
            with Image.open(name) as image:
                image.load()
                problem = None
                if image.format != "TIFF":
                    problem = f"format {image.format}"
                elif "bits16" in name and image.mode not in ("I;16", "I;16B"):
                    problem = f"mode {image.mode}, not 16-bit grey"
                elif "bits16" not in name and image.mode != "L":
                    problem = f"mode {image.mode}, not 8-bit grey"
                elif image.size != (columns, rows):
                    problem = f"size {image.size[0]} x {image.size[1]}"
        except Exception as error:  # unreadable, truncated, not an image
            problem = str(error)
        if problem:
            print(f"check_tiff: {name}: {problem}", file=sys.stderr)
            bad += 1
    if bad:
        raise SystemExit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
