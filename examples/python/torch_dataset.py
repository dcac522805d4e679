"""A PyTorch Dataset over a folder of KAVRO chips: each item is one chip as a 1 x rows x
columns tensor, either the grey levels kavro2tiff would write (as floats in 0..1) or the raw
magnitudes.

    python3 examples/python/torch_dataset.py FOLDER [--magnitudes] [--enhance]

prints the number of chips and the shape, type and mean of the first batch.
"""

import argparse
import os
import sys

import numpy as np
import torch
from torch.utils.data import DataLoader, Dataset

import kavro


class KavroChips(Dataset):
    """The chips under `folder` (files named *.kavro, in sorted order).

    levels: the levels of kavro.levels with `options` (enhance=, clip=, db=, ...), scaled to
    0..1; otherwise the magnitudes as kavro.File.read gives them.
    """

    def __init__(self, folder, levels=True, **options):
        self.paths = sorted(os.path.join(root, name)
                            for root, _, names in os.walk(folder)
                            for name in names if name.endswith(".kavro"))
        self.levels = levels
        self.options = options

    def __len__(self):
        return len(self.paths)

    def __getitem__(self, index):
        path = self.paths[index]
        if self.levels:
            grey = kavro.levels(path, **self.options)
            top = 65535.0 if grey.dtype == np.uint16 else 255.0
            return torch.from_numpy(grey.astype(np.float32) / top).unsqueeze(0)
        with kavro.open(path) as file:
            return torch.from_numpy(file.read()).unsqueeze(0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--magnitudes", action="store_true")
    parser.add_argument("--enhance", action="store_true")
    args = parser.parse_args(argv)
    chips = KavroChips(args.folder, levels=not args.magnitudes,
                       **({"enhance": True} if args.enhance else {}))
    batch = next(iter(DataLoader(chips, batch_size=4, num_workers=0)))
    print(f"{len(chips)} chips; batch {tuple(batch.shape)} {batch.dtype} "
          f"mean {float(batch.mean()):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
