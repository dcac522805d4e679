"""KAVRO radar image files in Python: samples, the converter's levels, conversions.

A KAVRO file holds an ASCII header (five keys: ValcrinHeaderLength, native_header_length,
NumberOfColumns, NumberOfRows, RadarMode), an optional native header, then the samples, most
significant byte first: 4-byte floats for a target chip, 2-byte unsigned integers for a
fullscene image (a clutter scene when RadarMode is 4).

    >>> import kavro
    >>> with kavro.open("chip.kavro") as f:
    ...     f.shape, f.dtype, f.kind
    ...     samples = f.read()            # float32 or uint16, host order, rows x columns
    ...     raw = f.memmap()              # read-only view of the file, '>f4' or '>u2'
    >>> grey = kavro.levels("chip.kavro", enhance=True)   # the pixels kavro2tiff -e writes
    >>> kavro.convert("chip.kavro", "chip.tif", db=True, compress="deflate", tiles=True)
    >>> kavro.info("chip.kavro")["mean"]

Every failure the converter knows raises KavroError (or one of its subclasses), whose str()
is the converter's message and whose .message is that message byte for byte as kavro2tiff
prints it, with .status its exit status:

    KavroFileNotFoundError  also FileNotFoundError: no such file
    KavroPermissionError    also PermissionError: the file may not be read
    KavroIsADirectoryError  also IsADirectoryError: the path is a folder
    DamagedFileError        also ValueError: a bad header, a file too short for its samples,
                            samples without spread
    KavroUsageError         also ValueError: options kavro2tiff refuses (status 2)
    KavroMemoryError        also MemoryError

The calls release the GIL while they read, make levels or convert, so threads run side by
side. kavro.dask spreads a tree of files over a dask cluster.
"""

from __future__ import annotations

import operator
import os
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _kavro
from ._kavro import (
    DamagedFileError,
    KavroError,
    KavroFileNotFoundError,
    KavroIsADirectoryError,
    KavroMemoryError,
    KavroPermissionError,
    KavroUsageError,
)

__all__ = [
    "File",
    "open",
    "levels",
    "convert",
    "info",
    "KavroError",
    "KavroFileNotFoundError",
    "KavroPermissionError",
    "KavroIsADirectoryError",
    "DamagedFileError",
    "KavroUsageError",
    "KavroMemoryError",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Pair = Union[Tuple[float, float], str]

_KINDS = {"target": 1, "clutter": 2}


def _usage(message: str) -> KavroUsageError:
    error = KavroUsageError(message.strip())
    error.message = message
    error.status = 2
    error.stream = "stderr"
    return error


def _path(path: Any) -> bytes:
    """A path as the bytes the system gets, refusing what no file name holds."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"a path is str, bytes or os.PathLike, not {type(path).__name__}") from None
    if b"\0" in raw:
        raise _usage("Error: the path [%s] holds a NUL byte!\n" % raw.replace(b"\0", b"\\0").decode(
            "utf-8", "backslashreplace"))
    return raw


def _number(value: Any) -> str:
    """A number as the shortest decimal that gives the same double, without an exponent."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("a range or clip end is a number, not a bool")
    value = float(value)
    if value != value or value in (float("inf"), float("-inf")):
        return repr(value)
    return np.format_float_positional(value, unique=True, trim="-")


def _pair(value: Optional[Pair], name: str) -> Optional[str]:
    """--range and --clip as kavro2tiff reads them: "LOW:HIGH", from a pair or that text."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    try:
        low, high = value
    except (TypeError, ValueError):
        raise TypeError(f"{name} is a pair (low, high) or the text 'LOW:HIGH'") from None
    return _number(low) + ":" + _number(high)


def _threads(threads: Any) -> int:
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or not (
            0 <= threads <= 4096):
        raise _usage(f"Error: threads wants a whole number from 0 to 4096, not [{threads}]!\n")
    return int(threads)


def _bits(bits: Any) -> int:
    if isinstance(bits, bool) or not isinstance(bits, (int, np.integer)):
        raise _usage(f"Error: --bits wants 8 or 16, not [{bits}]!\n")
    if bits not in (8, 16):
        raise _usage(f"Error: --bits wants 8 or 16, not [{int(bits)}]!\n")
    return int(bits)


class File:
    """An open KAVRO file: its header probed and its data section checked, as kavro2tiff
    checks them before it converts. Made by kavro.open(); a context manager.

    Attributes:
        path: the path as given.
        header: the five header values, as a dict keyed by the header's own names.
        kind: 'target chip', 'fullscene target' or 'fullscene clutter', as --info says.
        shape: (rows, columns).
        dtype: numpy.float32 for a chip, numpy.uint16 for a fullscene image (host order:
            what read() gives).
        data_offset: the byte offset of the first sample.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = path
        self._file: Any = _kavro._File(_path(path))
        self.header = self._file.header
        self.kind: str = self._file.kind
        self.shape: Tuple[int, int] = (self._file.rows, self._file.columns)
        self.dtype = np.dtype(np.float32 if self._file.is_chip else np.uint16)
        self.data_offset: int = self._file.data_offset

    def _open(self) -> Any:
        if self._file is None:
            raise ValueError("I/O operation on closed file")
        return self._file

    def read(self, rows: Union[None, slice, Tuple[int, int]] = None) -> np.ndarray:
        """The samples as a new array of rows x columns, in host byte order.

        rows: None for all; a slice of rows (step 1; negative ends count from the last row,
        as for a list); or (start, stop) with 0 <= start <= stop <= rows.
        A file that shrank since it was opened raises DamagedFileError with the short-data
        message; the call reads the file (it does not map it), so no fault can reach the
        interpreter.
        """
        file = self._open()
        total = self.shape[0]
        if rows is None:
            start, stop = 0, total
        elif isinstance(rows, slice):
            start, stop, step = rows.indices(total)
            if step != 1:
                raise _usage(f"Error: rows are read in steps of 1, not {step}!\n")
            stop = max(stop, start)
        else:
            try:
                start, stop = (operator.index(v) for v in rows)
            except (TypeError, ValueError):
                raise TypeError("rows is None, a slice or a pair (start, stop) of ints") from None
            if not 0 <= start <= stop <= total:
                raise _usage(
                    f"Error: rows {start} to {stop} lie outside the {total} rows of "
                    f"[{os.fsdecode(_path(self.path))}]!\n")
        return file.read_rows(start, stop - start)

    def memmap(self) -> np.ndarray:
        """A read-only view of the samples where they lie in the file, without a copy: a
        numpy.memmap of rows x columns in the file's own big-endian dtype ('>f4' or '>u2').

        As with any numpy.memmap, a file that shrinks while it is mapped makes reads of the
        pages it no longer holds fault (SIGBUS), which ends the interpreter: use read() on
        files that others may truncate.
        """
        self._open()
        dtype = np.dtype(">f4" if self.dtype == np.float32 else ">u2")
        return np.memmap(_path(self.path), dtype=dtype, mode="r", offset=self.data_offset,
                         shape=self.shape)

    def levels(self, *, enhance: bool = False, range: Optional[Pair] = None,
               clip: Optional[Pair] = None, db: bool = False, bits: int = 8,
               threads: int = 0) -> np.ndarray:
        """The levels kavro2tiff writes for this file with the same switches (see
        kavro.levels)."""
        return self._open().levels(bool(enhance), _pair(range, "range"), _pair(clip, "clip"),
                                   bool(db), _bits(bits), _threads(threads))

    def close(self) -> None:
        """Closes the file; a call in flight on another thread finishes first."""
        self._file = None

    @property
    def closed(self) -> bool:
        return self._file is None

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed " if self._file is None else ""
        return (f"<{state}kavro.File {self.path!r} {self.kind} {self.shape[0]} x "
                f"{self.shape[1]} {self.dtype}>")


def open(path: PathLike) -> File:  # noqa: A001 - the module's own open, as io.open
    """Opens a KAVRO file: the header probed and its data section checked against the file.

    Raises KavroFileNotFoundError, KavroPermissionError or KavroIsADirectoryError where the
    file cannot be opened, DamagedFileError for a bad header or a file too short for its
    samples, each with kavro2tiff's message.
    """
    return File(path)


def levels(path_or_array: Union[PathLike, np.ndarray], *, enhance: bool = False,
           range: Optional[Pair] = None, clip: Optional[Pair] = None, db: bool = False,
           bits: int = 8, kind: Optional[str] = None, threads: int = 0) -> np.ndarray:
    """The grey levels kavro2tiff writes into its TIFF with the same switches, as an array of
    rows x columns: uint8, or uint16 with bits=16.

    path_or_array: a KAVRO file's path, or its samples as an array of any shape. For an
        array the kind follows the dtype: floating point (converted to float32) is a target
        chip; unsigned 16-bit integers are a fullscene target, or with kind='clutter' a
        fullscene clutter scene (the kinds differ only with enhance). Any byte order.
    enhance: -e, the contrast enhancement (8 bits only).
    range: --range MIN:MAX, as a pair (min, max) or the text 'MIN:MAX'.
    clip: --clip LOW:HIGH, percentiles as a pair or the text 'LOW:HIGH'.
    db: --db, 20 log10 of each positive sample first.
    bits: --bits, 8 or 16.
    threads: the threads for a large file's passes; 0 chooses as kavro2tiff does.

    A pair's numbers reach the converter as the shortest decimals of their values, so that
    range=(0.1, 2.5) is --range 0.1:2.5. Raises KavroError as kavro2tiff fails (for samples
    without spread, DamagedFileError with its "data is all 0s" message).
    """
    options = (bool(enhance), _pair(range, "range"), _pair(clip, "clip"), bool(db), _bits(bits),
               _threads(threads))
    if isinstance(path_or_array, np.ndarray):
        array = path_or_array
        if kind is not None and kind not in _KINDS:
            raise ValueError("kind is 'target' or 'clutter', for uint16 samples")
        if array.dtype.kind == "f":
            if kind is not None:
                raise ValueError("kind applies to uint16 samples; floats are a target chip")
            code = 0
            array = np.ascontiguousarray(array, dtype=np.float32)
        elif array.dtype.kind == "u" and array.dtype.itemsize == 2:
            code = _KINDS[kind or "target"]
            array = np.ascontiguousarray(array, dtype=np.uint16)
        else:
            raise TypeError(f"samples are float32 (a chip) or uint16 (a fullscene image), not "
                            f"{array.dtype}")
        return _kavro.sample_levels(array, code, *options)
    if kind is not None:
        raise ValueError("kind applies to arrays; a file's header gives its kind")
    with File(path_or_array) as file:
        return file._open().levels(*options)


def convert(src: PathLike, dst: PathLike, *, enhance: bool = False,
            range: Optional[Pair] = None, clip: Optional[Pair] = None, db: bool = False,
            bits: int = 8, compress: Optional[str] = None, tiles: bool = False,
            header: Union[bool, PathLike] = False, threads: int = 0) -> None:
    """Converts the KAVRO file src into the TIFF dst, as kavro2tiff -i src -o dst does with
    the same switches: the same bytes. An existing dst is replaced once the new one is
    complete; a failed conversion leaves no file behind.

    compress: --compress, 'deflate', 'zstd', 'lzw' or 'none', optionally with ':LEVEL'.
    tiles: --tiles, 256 x 256 tiles and reduced images.
    header: -h, True for the header copy at src + '.hdr', or the copy's path.
    The other options as for kavro.levels.
    """
    header_path = None
    if header is not True and header is not False:
        header_path = _path(header)
    _kavro.convert(_path(src), _path(dst), bool(enhance), _pair(range, "range"),
                   _pair(clip, "clip"), bool(db), _bits(bits), compress, bool(tiles),
                   header is True, header_path, _threads(threads))


def info(path: PathLike) -> dict:
    """What kavro2tiff --info --json prints for the file, as a dict: "path", the header
    values, "kind", "data_offset", "samples", "file_size", and the statistics of the samples
    ("minimum", "maximum", "mean": None where no sample is finite; "non_finite")."""
    import json

    raw = _path(path)
    return json.loads(_kavro.describe_json(raw))
