"""KAVRO data sets on a dask cluster.

convert_tree(INPUT_DIR, OUTPUT_DIR) converts a tree as kavro2tiff-batch does (the same file
list, output names, -u record and bytes), with its shards run by the cluster's workers.
read_stack(paths) gives many chips of one shape as one lazy dask array.

How convert_tree works: kavro2tiff-batch itself writes the plan (--plan: the walk, the output
names, the settings) into OUTPUT_DIR/.kavro2tiff-batch/plan, then each dask task runs one
shard of it (--from-plan PLAN --shard I/N) as a process of kavro2tiff-batch, as the job arrays
of scripts/slurm do; with clip= the counting rounds (--count coarse, then fine) come first. The
workers thus run the batch's own machinery, its output registry and its record included, each
in a process of its own: a worker's signals, descriptors and memory stay its own, and no
second copy of the batch's story is kept here. The workers must see INPUT_DIR and OUTPUT_DIR
at the same paths (one machine, or a shared file system).

The program is the one named by batch=, else $KAVRO2TIFF_BATCH, else the one installed with
this package (kavro/_bin), else kavro2tiff-batch on PATH.
"""

from __future__ import annotations

import builtins
import os
import shutil
import subprocess
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import KavroError, KavroUsageError, _bits, _pair, _path
from . import open as _open

__all__ = ["convert_tree", "read_stack", "batch_program"]


def batch_program(batch: Optional[str] = None) -> str:
    """The kavro2tiff-batch that convert_tree runs (see the module's help)."""
    candidates = [batch, os.environ.get("KAVRO2TIFF_BATCH"),
                  os.path.join(os.path.dirname(__file__), "_bin", "kavro2tiff-batch"),
                  shutil.which("kavro2tiff-batch")]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        if candidate is batch and batch:
            raise KavroUsageError(f"not an executable file: {batch}")
    raise KavroError("kavro2tiff-batch is not installed: name it with batch= or in "
                     "KAVRO2TIFF_BATCH")


def _failure(status: int, text: str) -> KavroError:
    kind = KavroUsageError if status == 2 else KavroError
    error = kind(text.strip())
    error.message = text
    error.status = status
    error.stream = "stderr"
    return error


def _run(command: List[str]) -> Dict[str, Any]:
    """One process of kavro2tiff-batch; run by a dask worker."""
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    return {"status": done.returncode, "stdout": os.fsdecode(done.stdout),
            "stderr": os.fsdecode(done.stderr)}


def _plan_switches(enhance: bool, range: Any, clip: Any, db: bool, bits: int,
                   compress: Optional[str], tiles: bool, header: bool, pattern: Optional[str],
                   files_from: Any) -> List[str]:
    switches: List[str] = []
    if enhance:
        switches.append("-e")
    if header:
        switches.append("-h")
    if pattern is not None:
        switches += ["-x", str(pattern)]
    if files_from is not None:
        switches += ["--files-from", os.fsdecode(_path(files_from))]
    for name, value in (("--range", _pair(range, "range")), ("--clip", _pair(clip, "clip"))):
        if value is not None:
            switches += [name, value]
    if db:
        switches.append("--db")
    if _bits(bits) != 8:
        switches += ["--bits", str(bits)]
    if compress is not None:
        switches += ["--compress", str(compress)]
    if tiles:
        switches.append("--tiles")
    return switches


def convert_tree(input_dir: Any, output_dir: Any, client: Any = None, *, enhance: bool = False,
                 range: Any = None, clip: Any = None, db: bool = False, bits: int = 8,
                 compress: Optional[str] = None, tiles: bool = False, header: bool = False,
                 update: bool = False, pattern: Optional[str] = None, files_from: Any = None,
                 tasks: Optional[int] = None, batch: Optional[str] = None) -> Dict[str, int]:
    """Converts every KAVRO file under input_dir into a TIFF under output_dir, as
    kavro2tiff-batch input_dir output_dir does with the same options, on a dask cluster.

    client: a distributed.Client; None starts a LocalCluster of one single-threaded worker
        process per core for the call, and closes it after.
    enhance, range, clip, db, bits, compress, tiles: as for kavro.convert; clip counts the
        percentiles over every file of the tree together, as the batch does.
    header: -h, a header copy beside each TIFF.
    update: -u, skip each file whose outputs an earlier run made with the same settings from
        the input as it is now (the record is the batch's, under output_dir/.kavro2tiff-batch).
    pattern: -x, the names to convert (default *.kavro); files_from: --files-from.
    tasks: the shards (default: the cluster's worker threads).

    Returns the counts {"converted", "skipped", "failed", "tasks"}. Raises KavroError with the
    batch's messages when a file failed (status 1, after every shard ran) or KavroUsageError
    for options the batch refuses (status 2).
    """
    program = batch_program(batch)
    source = os.fsdecode(_path(input_dir))
    target = os.fsdecode(_path(output_dir))
    switches = _plan_switches(enhance, range, clip, db, bits, compress, tiles, header, pattern,
                              files_from)
    state = os.path.join(target, ".kavro2tiff-batch")
    try:
        os.makedirs(state, exist_ok=True)
    except OSError as error:
        raise _failure(1, f"Error: cannot create [{state}]: {error.strerror}!\n") from None
    plan = os.path.join(state, "plan")
    made = _run([program, "--plan", plan, *switches, "--", source, target])
    if made["status"] != 0:
        raise _failure(made["status"], made["stderr"])

    own = None
    if client is None:
        from distributed import Client, LocalCluster

        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
            os.cpu_count() or 1)
        own = LocalCluster(n_workers=cores, threads_per_worker=1, processes=True,
                           dashboard_address=None)
        client = Client(own)
    try:
        shards = tasks or max(sum(client.nthreads().values()), 1)
        rounds: List[List[str]] = []
        if clip is not None:
            rounds += [["--count", "coarse"], ["--count", "fine"]]
        rounds.append(["-u"] if update else [])
        counts = {"converted": 0, "skipped": 0, "failed": 0, "tasks": shards}
        for extra in rounds:
            commands = [[program, "--from-plan", plan, "--shard", f"{i}/{shards}", "-j", "1",
                         "--no-progress", *extra] for i in builtins.range(shards)]
            futures = client.map(_run, commands, pure=False)
            results = client.gather(futures)
            failed = [r for r in results if r["status"] != 0]
            if extra[:1] != ["--count"]:
                for r in results:
                    _add_summary(counts, r["stderr"])
            if failed:
                status = 2 if any(r["status"] == 2 for r in failed) else 1
                raise _failure(status, "".join(r["stderr"] for r in failed))
        return counts
    finally:
        if own is not None:
            client.close()
            own.close()


def _add_summary(counts: Dict[str, int], text: str) -> None:
    """Adds up the summary line "kavro2tiff-batch: N converted, N skipped, N failed, ..."."""
    for line in text.splitlines():
        if line.startswith("kavro2tiff-batch: ") and " converted, " in line:
            words = line[len("kavro2tiff-batch: "):].replace(",", "").split()
            for number, name in zip(words[0::2], words[1::2]):
                if name in counts and number.isdigit():
                    counts[name] += int(number)


def _read(path: bytes) -> np.ndarray:
    with _open(path) as file:
        return file.read()


def read_stack(paths: Sequence[Any]) -> Any:
    """Many KAVRO files of one kind and shape as one lazy dask array of
    len(paths) x rows x columns, one chunk per file, read by kavro.File.read when computed.

    Every file is opened once here, for its shape and type: files of another shape or type
    than the first raise KavroUsageError naming them, a file that cannot be opened its
    KavroError. A file changed after this call fails when its chunk is computed.
    """
    import dask
    import dask.array as da

    paths = [_path(p) for p in paths]
    if not paths:
        raise KavroUsageError("read_stack needs at least one path")
    with _open(paths[0]) as first:
        shape, dtype = first.shape, first.dtype
    for p in paths[1:]:
        with _open(p) as file:
            if file.shape != shape or file.dtype != dtype:
                raise KavroUsageError(
                    f"[{os.fsdecode(p)}] holds {file.shape[0]} x {file.shape[1]} {file.dtype}, "
                    f"not {shape[0]} x {shape[1]} {dtype} as [{os.fsdecode(paths[0])}]")
    reader = dask.delayed(_read, pure=True)
    return da.stack([da.from_delayed(reader(p), shape=shape, dtype=dtype) for p in paths])
