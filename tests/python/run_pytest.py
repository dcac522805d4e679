"""Runs one file of the Python tests under pytest for CTest: exit 77 (skipped) where Debian's
python3-pytest is missing, pytest's own status otherwise. (The guard matters: the processes
that dask's LocalCluster spawns import this file again as their main module.)"""

import sys

if __name__ == "__main__":
    try:
        import pytest
    except ImportError:
        print("skipped: pytest is not installed (Debian's python3-pytest)")
        sys.exit(77)
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *sys.argv[1:]]))
