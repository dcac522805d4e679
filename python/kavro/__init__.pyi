import os
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
Pair = Union[Tuple[float, float], str]
Rows = Union[None, slice, Tuple[int, int]]

class KavroError(Exception):
    message: str
    status: int
    stream: str

class KavroFileNotFoundError(KavroError, FileNotFoundError): ...
class KavroPermissionError(KavroError, PermissionError): ...
class KavroIsADirectoryError(KavroError, IsADirectoryError): ...
class DamagedFileError(KavroError, ValueError): ...
class KavroUsageError(KavroError, ValueError): ...
class KavroMemoryError(KavroError, MemoryError): ...

class File:
    path: PathLike
    header: Dict[str, int]
    kind: str
    shape: Tuple[int, int]
    dtype: np.dtype[Any]
    data_offset: int
    def __init__(self, path: PathLike) -> None: ...
    def read(self, rows: Rows = ...) -> npt.NDArray[Any]: ...
    def memmap(self) -> np.memmap[Any, np.dtype[Any]]: ...
    def levels(
        self,
        *,
        enhance: bool = ...,
        range: Optional[Pair] = ...,
        clip: Optional[Pair] = ...,
        db: bool = ...,
        bits: int = ...,
        threads: int = ...,
    ) -> npt.NDArray[Any]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> File: ...
    def __exit__(self, *exc: Any) -> None: ...

def open(path: PathLike) -> File: ...
def levels(
    path_or_array: Union[PathLike, npt.NDArray[Any]],
    *,
    enhance: bool = ...,
    range: Optional[Pair] = ...,
    clip: Optional[Pair] = ...,
    db: bool = ...,
    bits: int = ...,
    kind: Optional[str] = ...,
    threads: int = ...,
) -> npt.NDArray[Any]: ...
def convert(
    src: PathLike,
    dst: PathLike,
    *,
    enhance: bool = ...,
    range: Optional[Pair] = ...,
    clip: Optional[Pair] = ...,
    db: bool = ...,
    bits: int = ...,
    compress: Optional[str] = ...,
    tiles: bool = ...,
    header: Union[bool, PathLike] = ...,
    threads: int = ...,
) -> None: ...
def info(path: PathLike) -> Dict[str, Any]: ...
