"""Who an iOS application archive (.ipa) is, read by the ipaprobe library.

probe() reads the archive's end records, its central directory and the one or two entries it
needs (a few kilobytes, whatever the archive's size) from a path, a bytes-like object or a
binary file object, and gives the five values that the ipaprobe command prints, as str and as
their exact bytes, the command's line itself, and any further top-level keys of the manifest
that were asked for. It raises IpaprobeError, whose reason names the library's rule, when the
archive is refused.

    >>> import ipaprobe
    >>> app = ipaprobe.probe("examples/Hello.ipa", keys=["CFBundleShortVersionString"])
    >>> app.bundle_id, app.build, app.extra["CFBundleShortVersionString"]
    ('com.example.hello', '42', '1.4')
"""

from __future__ import annotations

import io
import os
from types import MappingProxyType
from typing import Iterable, Mapping, NamedTuple, Optional, Union

from . import _ipaprobe

__all__ = ["probe", "Result", "RawValues", "IpaprobeError", "REASONS", "MAX_KEYS"]

#: The library's version, which is the package's.
__version__: str = _ipaprobe.LIBRARY_VERSION

IpaprobeError = _ipaprobe.IpaprobeError

#: Every reason the library can give, as IpaprobeError.reason spells it, in the order of the
#: library's status values. Each is also a constant of this module without its prefix:
#: ipaprobe.NO_MANIFEST == "IPAPROBE_NO_MANIFEST".
REASONS: tuple[str, ...] = _ipaprobe.REASONS
for _reason in REASONS:
    globals()[_reason[len("IPAPROBE_"):]] = _reason
    __all__.append(_reason[len("IPAPROBE_"):])
del _reason

#: The most extra keys one call can ask for; more are refused with IPAPROBE_INVALID_ARGUMENT.
MAX_KEYS: int = _ipaprobe.MAX_KEYS

Key = Union[str, bytes]
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview,
               "io.RawIOBase", "io.BufferedIOBase"]


def _rebuild(cls, fields, extra):
    return cls(*fields, MappingProxyType(extra))


class RawValues(NamedTuple):
    """The exact bytes behind a Result's text: the property lists' bytes as they were (normally
    UTF-8, but they may hold any bytes), and the document as the command writes it."""

    bundle_id: bytes
    build: bytes
    name: bytes
    minimum_os: bytes
    app_store_id: bytes
    document: bytes
    extra: Mapping[Key, Optional[bytes]]

    def __reduce__(self):
        return _rebuild, (RawValues, tuple(self[:-1]), dict(self.extra))


class Result(NamedTuple):
    """Who the archive is.

    The five values are what json.loads() gives for the document's appStoreID, build, bundleID,
    minimumOS and name: the bytes as UTF-8, with each byte of ill-formed UTF-8 as U+FFFD.
    document is the command's line exactly, its final line feed included. extra maps each key
    asked for to its text, or to None when the manifest's top-level dictionary has no such key or
    holds something other than a text string under it. raw holds the same as bytes.
    """

    bundle_id: str
    build: str
    name: str
    minimum_os: str
    app_store_id: str
    document: str
    extra: Mapping[Key, Optional[str]]
    raw: RawValues

    def __reduce__(self):
        return _rebuild_result, (tuple(self[:6]), dict(self.extra), self.raw)


def _rebuild_result(fields, extra, raw):
    return Result(*fields, MappingProxyType(extra), raw)


#: The Result field of each of the five values, under its key in the command's document, in the
#: document's order.
_VALUE_FIELDS = {"appStoreID": "app_store_id", "build": "build", "bundleID": "bundle_id",
                 "minimumOS": "minimum_os", "name": "name"}


def _values(result: Result) -> dict[str, str]:
    """The five values of result under the document's keys, as json.loads(result.document)
    gives them, without parsing it."""
    return {key: getattr(result, field) for key, field in _VALUE_FIELDS.items()}


def probe(source: Source, *, keys: Iterable[Key] = (),
          recover_wrapped_offsets: bool = False) -> Result:
    """Reads the archive that source is and says who it is.

    source is one of:

    - a path, str or os.PathLike: the file is opened and read with positioned reads, without
      the GIL. A file that cannot be opened, or is not a regular file, raises the OSError that
      open() would (FileNotFoundError, IsADirectoryError, PermissionError, ...).
    - a bytes-like object (bytes, bytearray, memoryview, mmap.mmap, ...): the archive's bytes,
      read without the GIL. bytes are always the archive's content, never a path.
    - a binary file object with seek() and readinto() or read() (an open file, io.BytesIO, an
      fsspec file): only the ranges the library asks for are read, each after a seek, with the
      GIL taken for that read alone; its position is put back afterwards. An exception that
      seek() or read() raises is raised as itself; a file object that gives fewer bytes than
      asked, or bytes that change, ends in a reason.

    keys names further top-level keys of the bundle manifest to give in Result.extra (at most
    MAX_KEYS; str as UTF-8, bytes as they are), for example "CFBundleShortVersionString".
    recover_wrapped_offsets asks the library to read archives over 4 GiB whose offsets wrapped
    (a library that cannot refuses with IPAPROBE_INVALID_ARGUMENT).

    Raises IpaprobeError when the archive, or the arguments, are refused.
    """
    if isinstance(source, io.TextIOBase):
        raise TypeError("probe() reads binary files: open the archive with mode 'rb'")
    return _ipaprobe.probe(source, keys, recover_wrapped_offsets)


# The extension builds each Result as Result._make() would, without calling back into Python.
_ipaprobe.set_result_types(Result, RawValues)
