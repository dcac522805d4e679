"""kavro.dask: a tree converted on a dask cluster is what kavro2tiff-batch makes of it, byte for
byte; read_stack is the chips' samples."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask", reason="Debian's python3-dask is not installed")
pytest.importorskip("distributed", reason="Debian's python3-distributed is not installed")

import kavro  # noqa: E402
import kavro.dask  # noqa: E402
from conftest import KAVRO2TIFF_BATCH, chip_samples, scene_samples, write_kavro  # noqa: E402


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                           dashboard_address=None)
    made = Client(cluster)
    yield made
    made.close()
    cluster.close()


def make_tree(root):
    """Chips and scenes in nested folders, a file of another name, and a damaged one."""
    (root / "a").mkdir(parents=True)
    for i in range(9):
        write_kavro(root / f"a/chip{i}.kavro", chip_samples(20, 16, seed=i))
    (root / "b/c").mkdir(parents=True)
    for i in range(4):
        write_kavro(root / f"b/c/scene{i}.kavro", scene_samples(12, 10, seed=i), 2 + 2 * (i % 2))
    write_kavro(root / "b/other.dat", chip_samples(6, 6))
    return root


def tree_files(root):
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in sorted(Path(root).rglob("*")) if p.is_file()
            and ".kavro2tiff-batch" not in p.parts}


def record_entries(root):
    """The -u record's settings and entries, without what tells the outputs' inodes apart (the
    TIFF's and the header copy's inode numbers, change and birth times: new files each run)."""
    entries = set()
    for record in sorted((Path(root) / ".kavro2tiff-batch").glob("made*")):
        for line in record.read_text().splitlines():
            if line.startswith("# settings"):
                entries.add(line)
            elif not line.startswith("#"):
                fields = line.split("\t")
                kept = fields[:3] + fields[4:6] + fields[7:9] + fields[9:10] + fields[12:13]
                entries.add("\t".join(kept))
    return sorted(entries)


def batch(*args):
    return subprocess.run([KAVRO2TIFF_BATCH, *map(str, args)], capture_output=True,
                          stdin=subprocess.DEVNULL)


# (keywords of convert_tree, the same switches of kavro2tiff-batch)
TREES = [
    ({}, []),
    ({"enhance": True, "header": True}, ["-e", "-h"]),
    ({"clip": (1, 99), "db": True}, ["--clip", "1:99", "--db"]),
    ({"bits": 16, "compress": "deflate", "tiles": True},
     ["--bits", "16", "--compress", "deflate", "--tiles"]),
    ({"pattern": "*.dat"}, ["-x", "*.dat"]),
]


@pytest.mark.parametrize("options,switches", TREES, ids=lambda v: str(v))
def test_the_tree_is_what_kavro2tiff_batch_makes(tmp_path, client, options, switches):
    tree = make_tree(tmp_path / "in")
    done = batch("-u", *switches, tree, tmp_path / "by_batch")
    assert done.returncode == 0, done.stderr
    counts = kavro.dask.convert_tree(tree, tmp_path / "by_dask", client, update=True, **options)
    assert tree_files(tmp_path / "by_dask") == tree_files(tmp_path / "by_batch")
    assert record_entries(tmp_path / "by_dask") == record_entries(tmp_path / "by_batch")
    assert counts["converted"] == len(tree_files(tmp_path / "by_batch")) - (
        13 if options.get("header") else 0)
    assert counts["failed"] == 0 and counts["tasks"] == 6
    # The batch reads the shards' record: a run of it over the dask tree skips every file.
    again = batch("-u", *switches, tree, tmp_path / "by_dask")
    assert again.returncode == 0 and b" 0 converted" in again.stderr, again.stderr
    again = kavro.dask.convert_tree(tree, tmp_path / "by_dask", client, update=True, **options)
    assert again["converted"] == 0 and again["skipped"] == counts["converted"]


def test_a_failing_file_raises_with_the_batch_messages(tmp_path, client):
    tree = make_tree(tmp_path / "in")
    (tree / "a/chip3.kavro").write_bytes(b"ValcrinHeaderLength= 512\n")
    done = batch(tree, tmp_path / "by_batch")
    assert done.returncode == 1
    with pytest.raises(kavro.KavroError) as caught:
        kavro.dask.convert_tree(tree, tmp_path / "by_dask", client)
    assert caught.value.status == 1
    failure = [line for line in done.stderr.decode().splitlines() if "chip3" in line]
    assert failure and failure[0] in caught.value.message
    assert tree_files(tmp_path / "by_dask") == tree_files(tmp_path / "by_batch")


def test_options_the_batch_refuses(tmp_path, client):
    tree = make_tree(tmp_path / "in")
    with pytest.raises(kavro.KavroUsageError) as caught:
        kavro.dask.convert_tree(tree, tmp_path / "out", client, range=(0, 1), clip=(1, 2))
    assert caught.value.status == 2
    assert "--range" in str(caught.value)


def test_read_stack_is_the_samples_of_the_chips(tmp_path):
    paths = [write_kavro(tmp_path / f"c{i}.kavro", chip_samples(20, 16, seed=i))
             for i in range(5)]
    stack = kavro.dask.read_stack(paths)
    assert stack.shape == (5, 20, 16) and stack.dtype == np.float32
    np.testing.assert_array_equal(stack.compute(scheduler="threads"),
                                  np.stack([chip_samples(20, 16, seed=i) for i in range(5)]))
    np.testing.assert_array_equal(stack[3, 2:5].compute(), chip_samples(20, 16, seed=3)[2:5])
    odd = write_kavro(tmp_path / "odd.kavro", chip_samples(20, 17))
    with pytest.raises(kavro.KavroUsageError, match="odd.kavro"):
        kavro.dask.read_stack(paths + [odd])
    with pytest.raises(kavro.KavroFileNotFoundError):
        kavro.dask.read_stack(paths + [tmp_path / "missing.kavro"])


def test_the_example_converts_a_tree_on_its_own_local_cluster(tmp_path):
    tree = make_tree(tmp_path / "in")
    example = Path(os.environ.get("KAVRO_SOURCE_DIR", Path(__file__).parents[2]))
    done = subprocess.run(["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3",
                           str(example / "examples/python/dask_tree.py"), str(tree),
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("13 converted, 0 skipped, 0 failed in ")
    assert "stack (9, 20, 16) float32" in done.stdout
    reference = batch(tree, tmp_path / "by_batch")
    assert reference.returncode == 0
    assert tree_files(tmp_path / "out") == tree_files(tmp_path / "by_batch")
