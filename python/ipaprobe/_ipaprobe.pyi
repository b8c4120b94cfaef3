# Types of the extension module; ipaprobe.probe() is the function to call.
from typing import Any, Iterable, Union

class IpaprobeError(ValueError):
    reason: str

REASONS: tuple[str, ...]
LIBRARY_VERSION: str
MAX_KEYS: int

_Key = Union[str, bytes]

def probe(source: object, keys: Iterable[_Key], recover_wrapped_offsets: bool, /) -> Any: ...
def set_result_types(result_type: type, raw_type: type, /) -> None: ...
