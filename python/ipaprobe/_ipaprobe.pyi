# Types of the extension module; ipaprobe.probe() is the function to call.
from typing import Iterable, Optional, Union

class IpaprobeError(ValueError):
    reason: str

REASONS: tuple[str, ...]
LIBRARY_VERSION: str
MAX_KEYS: int

_Key = Union[str, bytes]

def probe(
    source: object, keys: Iterable[_Key], recover_wrapped_offsets: bool, /
) -> tuple[
    tuple[str, str, str, str, str, str],
    tuple[bytes, bytes, bytes, bytes, bytes, bytes],
    dict[_Key, Optional[str]],
    dict[_Key, Optional[bytes]],
]: ...
