"""Converts a tree of KAVRO files on a dask cluster, as kavro2tiff-batch INPUT_DIR OUTPUT_DIR
would, then reads its chips back as one lazy dask array.

    python3 examples/python/dask_tree.py INPUT_DIR OUTPUT_DIR [--workers N] [--enhance]

Without --workers the cluster is a LocalCluster of one worker per core that convert_tree
starts and stops itself; with it, one of N single-threaded workers made here (any
distributed.Client would do, a cluster's included).
"""

import argparse
import os
import sys

import kavro
import kavro.dask


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input_dir")
    parser.add_argument("output_dir")
    parser.add_argument("--workers", type=int)
    parser.add_argument("--enhance", action="store_true")
    args = parser.parse_args(argv)

    client = None
    if args.workers:
        from distributed import Client, LocalCluster

        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                     dashboard_address=None))
    try:
        counts = kavro.dask.convert_tree(args.input_dir, args.output_dir, client,
                                         enhance=args.enhance)
        print(f"{counts['converted']} converted, {counts['skipped']} skipped, "
              f"{counts['failed']} failed in {counts['tasks']} shards")
        chips = sorted(os.path.join(root, name)
                       for root, _, names in os.walk(args.input_dir)
                       for name in names if name.endswith(".kavro"))
        if chips:
            with kavro.open(chips[0]) as first:
                same = [p for p in chips if kavro.open(p).shape == first.shape]
            stack = kavro.dask.read_stack(same)
            print(f"stack {stack.shape} {stack.dtype}: mean {float(stack.mean().compute()):.6f}")
    finally:
        if client is not None:
            cluster = client.cluster
            client.close()
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
