from typing import Any, Dict, Optional, Sequence

from . import Pair, PathLike

def batch_program(batch: Optional[str] = ...) -> str: ...
def convert_tree(
    input_dir: PathLike,
    output_dir: PathLike,
    client: Any = ...,
    *,
    enhance: bool = ...,
    range: Optional[Pair] = ...,
    clip: Optional[Pair] = ...,
    db: bool = ...,
    bits: int = ...,
    compress: Optional[str] = ...,
    tiles: bool = ...,
    header: bool = ...,
    update: bool = ...,
    pattern: Optional[str] = ...,
    files_from: Optional[PathLike] = ...,
    tasks: Optional[int] = ...,
    batch: Optional[str] = ...,
) -> Dict[str, int]: ...
def read_stack(paths: Sequence[PathLike]) -> Any: ...
