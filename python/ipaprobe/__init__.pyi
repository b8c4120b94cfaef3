# Types of the ipaprobe package; see __init__.py for what each does.
import io
import mmap
import os
from typing import Final, Iterable, Mapping, NamedTuple, Optional, Protocol, Union

__version__: str

Key = Union[str, bytes]

class _SeekRead(Protocol):
    def seek(self, offset: int, whence: int = ..., /) -> object: ...
    def read(self, size: int, /) -> object: ...

class _SeekReadInto(Protocol):
    def seek(self, offset: int, whence: int = ..., /) -> object: ...
    def readinto(self, buffer: memoryview, /) -> Optional[int]: ...

Source = Union[str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, mmap.mmap,
               io.RawIOBase, io.BufferedIOBase, _SeekRead, _SeekReadInto]

class RawValues(NamedTuple):
    bundle_id: bytes
    build: bytes
    name: bytes
    minimum_os: bytes
    app_store_id: bytes
    document: bytes
    extra: Mapping[Key, Optional[bytes]]

class Result(NamedTuple):
    bundle_id: str
    build: str
    name: str
    minimum_os: str
    app_store_id: str
    document: str
    extra: Mapping[Key, Optional[str]]
    raw: RawValues

class IpaprobeError(ValueError):
    reason: str

def probe(source: Source, *, keys: Iterable[Key] = (),
          recover_wrapped_offsets: bool = False) -> Result: ...

REASONS: tuple[str, ...]
MAX_KEYS: int

# One constant for each of REASONS, without its prefix.
INVALID_ARGUMENT: Final = "IPAPROBE_INVALID_ARGUMENT"
READ_FAILED: Final = "IPAPROBE_READ_FAILED"
NOT_ZIP: Final = "IPAPROBE_NOT_ZIP"
NO_MANIFEST: Final = "IPAPROBE_NO_MANIFEST"
TWO_MANIFESTS: Final = "IPAPROBE_TWO_MANIFESTS"
ENTRY_TOO_LARGE: Final = "IPAPROBE_ENTRY_TOO_LARGE"
UNSUPPORTED_ENTRY: Final = "IPAPROBE_UNSUPPORTED_ENTRY"
DAMAGED_ENTRY: Final = "IPAPROBE_DAMAGED_ENTRY"
MANIFEST_NOT_PLIST: Final = "IPAPROBE_MANIFEST_NOT_PLIST"
NO_IDENTIFIER: Final = "IPAPROBE_NO_IDENTIFIER"
NO_VERSION: Final = "IPAPROBE_NO_VERSION"
TWO_STORE_METADATA: Final = "IPAPROBE_TWO_STORE_METADATA"
STORE_METADATA_NOT_PLIST: Final = "IPAPROBE_STORE_METADATA_NOT_PLIST"
OTHER_APP: Final = "IPAPROBE_OTHER_APP"
ITEM_ID_TOO_LONG: Final = "IPAPROBE_ITEM_ID_TOO_LONG"
OUT_OF_MEMORY: Final = "IPAPROBE_OUT_OF_MEMORY"
OPEN_FAILED: Final = "IPAPROBE_OPEN_FAILED"
WRAPPED_OFFSETS: Final = "IPAPROBE_WRAPPED_OFFSETS"
