"""The conversion as a numpy + PIL script would do it: read the file, find the size in the
ASCII header, scale the big-endian samples linearly to 0..255, save an uncompressed 8-bit TIFF.
Converts each INPUT OUTPUT pair in turn, so that one interpreter serves many files.

    /usr/bin/python3 bench/numpy_convert.py INPUT OUTPUT [INPUT OUTPUT ...]
"""
import re
import sys

import numpy as np
from PIL import Image


def header_value(head, key):
    match = re.search(key.encode() + rb"= *(-?\d+)", head)
    if match is None:
        raise SystemExit(f"numpy_convert: no {key} in the header")
    return int(match.group(1))


def convert(source, target):
    with open(source, "rb") as f:
        data = f.read()
    head = data[:2048].split(b"\0", 1)[0]
    offset = header_value(head, "ValcrinHeaderLength") + header_value(head, "native_header_length")
    columns = header_value(head, "NumberOfColumns")
    rows = header_value(head, "NumberOfRows")
    chip = header_value(head, "native_header_length") == 0
    samples = np.frombuffer(data, dtype=">f4" if chip else ">u2", count=columns * rows,
                            offset=offset).astype(np.float32)
    low, high = samples.min(), samples.max()
    grey = ((samples - low) * np.float32(255.0 / (high - low)) + np.float32(0.5)).astype(np.uint8)
    Image.fromarray(grey.reshape(rows, columns), "L").save(target, format="TIFF")


def main(arguments):
    if len(arguments) < 2 or len(arguments) % 2:
        raise SystemExit("usage: numpy_convert.py INPUT OUTPUT [INPUT OUTPUT ...]")
    for k in range(0, len(arguments), 2):
        convert(arguments[k], arguments[k + 1])


if __name__ == "__main__":
    main(sys.argv[1:])
