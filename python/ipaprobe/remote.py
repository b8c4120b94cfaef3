"""Archives that are not local files, as file objects that fetch exactly the ranges probe() asks
for: http(s) URLs with Range requests of the standard library's http.client, and any other URL
that fsspec opens (s3://, gs://, file://, ...) through its filesystem's cat_file(path, start,
end). Nothing is read ahead or cached, so probing an archive fetches what the library reads (the
end records, the central directory and the one or two entries it needs), whatever the archive's
size.

http(s) is read with the standard library rather than fsspec's HTTP filesystem, which needs
requests besides aiohttp, and which reads the whole response into memory when a server answers a
Range request with the whole file: here such a server is refused when the archive is opened.

    >>> source = ipaprobe.remote.open_location("https://example.com/app.ipa")
    >>> ipaprobe.probe(source).bundle_id

open_location() raises when the archive cannot be opened (not found, refused, an unknown
protocol, a server that does not serve byte ranges); a failure of a later range read is raised by
probe() as itself.
"""

from __future__ import annotations

import contextlib
import http.client
import io
import re
import threading
import time
from typing import Callable, Dict, Iterator, Optional, Tuple
from urllib.parse import SplitResult, urljoin, urlsplit

__all__ = ["RangeFile", "open_location", "is_url", "redact"]

#: Seconds that one connection, send or receive of an HTTP request may take before it fails: a
#: server that stops answering ends in a read failure instead of holding a worker for ever.
TIMEOUT_SECONDS = 60.0

#: Redirects followed for one request, as browsers and HTTP clients usually allow.
MAX_REDIRECTS = 5

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


def is_url(location: str) -> bool:
    """Whether location is a URL (scheme://...) rather than a local path."""
    return _URL.match(location) is not None


class RangeFile:
    """A read-only binary file whose reads each fetch exactly the bytes asked for.

    fetch(start, end) must return the bytes from start up to end; size is the file's length.
    read(n) asks for min(n, size - position) bytes in one fetch, and raises OSError when the
    fetch gives any other number of bytes. fetches, fetched_bytes and fetch_seconds count the
    fetches, the bytes they gave and the time they took.
    It has no readinto(), so that probe() takes the fetched bytes as they are.
    """

    def __init__(self, fetch: Callable[[int, int], bytes], size: int):
        self._fetch = fetch
        self._size = size
        self._position = 0
        self.fetches = 0
        self.fetched_bytes = 0
        self.fetch_seconds = 0.0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            base = 0
        elif whence == io.SEEK_CUR:
            base = self._position
        elif whence == io.SEEK_END:
            base = self._size
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if base + offset < 0:
            raise ValueError("negative seek position")
        self._position = base + offset
        return self._position

    def tell(self) -> int:
        return self._position

    def read(self, size: int = -1) -> bytes:
        remaining = max(0, self._size - self._position)
        length = remaining if size is None or size < 0 else min(size, remaining)
        if length == 0:
            return b""
        start = self._position
        began = time.perf_counter()
        try:
            data = self._fetch(start, start + length)
        finally:
            self.fetch_seconds += time.perf_counter() - began
        self.fetches += 1
        self.fetched_bytes += len(data)
        if len(data) != length:
            raise OSError(f"asked for {length} bytes at {start}, got {len(data)}")
        self._position += length
        return data


def open_location(location: str) -> RangeFile:
    """A RangeFile over the archive at location, an http(s) URL or any URL fsspec opens.

    Raises when it cannot be opened: FileNotFoundError (no such file, HTTP 404 or 410),
    PermissionError (HTTP 401 or 403), ValueError or ImportError (a protocol fsspec does not know
    or has no package for here), IsADirectoryError, or another OSError."""
    scheme = location.split("://", 1)[0].lower()
    if scheme in ("http", "https"):
        return _HttpArchive(location).open()
    return _open_with_fsspec(location)


def _open_with_fsspec(location: str) -> RangeFile:
    import fsspec.core

    fs, path = fsspec.core.url_to_fs(location)
    info = fs.info(path)
    if info.get("type", "file") != "file":
        raise IsADirectoryError(f"a {info.get('type')}, not a file")
    size = info.get("size")
    if size is None:
        raise OSError("the filesystem does not give the file's size")
    return RangeFile(lambda start, end: fs.cat_file(path, start, end), int(size))


# http(s): one connection per host and thread, kept alive from one request to the next (a Dask
# worker's threads live for the whole run, so the connections serve every task they run).
_connections = threading.local()
_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+|\*)$")
_UNSATISFIED_RANGE = re.compile(r"bytes \*/(\d+)$")
_REDIRECTS = (301, 302, 303, 307, 308)
# A kept-alive connection that the server has closed in the meantime fails in one of these ways
# before any response arrives; the request is then sent once more on a new connection.
_STALE_CONNECTION = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
                     ConnectionAbortedError)


def _pool() -> Dict[Tuple[str, str], http.client.HTTPConnection]:
    pool = getattr(_connections, "pool", None)
    if pool is None:
        pool = _connections.pool = {}
    return pool


def _connection(parts: SplitResult) -> http.client.HTTPConnection:
    pool = _pool()
    connection = pool.get((parts.scheme, parts.netloc))
    if connection is None:
        kind = (http.client.HTTPSConnection if parts.scheme == "https"
                else http.client.HTTPConnection)
        connection = kind(parts.hostname, parts.port, timeout=TIMEOUT_SECONDS)
        pool[(parts.scheme, parts.netloc)] = connection
    return connection


def _drop(scheme: str, netloc: str) -> None:
    connection = _pool().pop((scheme, netloc), None)
    if connection is not None:
        connection.close()


@contextlib.contextmanager
def _kept_when_read(response: http.client.HTTPResponse, parts: SplitResult) -> Iterator[None]:
    """The with block reads response; its connection is then dropped unless the block ended
    with the response read to its end. One that failed, or has bytes of a response unread,
    serves no further request."""
    kept = False
    try:
        yield
        kept = response.isclosed()
    finally:
        if not kept:
            _drop(parts.scheme, parts.netloc)


def _http_failure(response: http.client.HTTPResponse) -> OSError:
    text = f"HTTP {response.status} {response.reason}".rstrip()
    if response.status in (404, 410):
        return FileNotFoundError(text)
    if response.status in (401, 403):
        return PermissionError(text)
    return OSError(text)


class _HttpArchive:
    """One archive at an http(s) URL: its size from the first response, then its ranges."""

    def __init__(self, url: str):
        self._url = url
        self._size = 0

    def open(self) -> RangeFile:
        # One byte rather than HEAD: the response gives the size and shows that the server
        # serves ranges, and a URL signed for GET alone (as object stores' presigned URLs are)
        # allows it.
        response, parts = self._get("bytes=0-0")
        with _kept_when_read(response, parts):
            if response.status == 206:
                first, last, size = self._content_range(response)
                if (first, last) != (0, 0) or size is None:
                    raise OSError(f"asked for bytes 0-0, the server sent {first}-{last}/{size}")
            elif response.status == 416:
                # An empty file: no byte 0 to send, and its size in Content-Range.
                unsatisfied = _UNSATISFIED_RANGE.match(response.getheader("Content-Range", ""))
                if unsatisfied is None:
                    raise OSError("HTTP 416 without the file's size")
                size = int(unsatisfied.group(1))
            elif response.status == 200:
                raise OSError("the server does not serve byte ranges (200 to a Range request)")
            else:
                raise _http_failure(response)
            response.read(2)
        self._size = size
        return RangeFile(self._fetch, size)

    def _fetch(self, start: int, end: int) -> bytes:
        length = end - start
        response, parts = self._get(f"bytes={start}-{end - 1}")
        # A response longer than its range is never read to its end: its connection goes.
        with _kept_when_read(response, parts):
            if response.status >= 400:
                raise _http_failure(response)
            if response.status != 206:
                raise OSError(f"HTTP {response.status} to a Range request")
            first, last, size = self._content_range(response)
            if (first, last) != (start, end - 1):
                raise OSError(f"asked for bytes {start}-{end - 1}, the server sent {first}-{last}")
            if size is not None and size != self._size:
                raise OSError(f"the file's size changed from {self._size} to {size} bytes")
            data = response.read(length)
            if len(data) != length:
                raise OSError(f"the response ended after {len(data)} of {length} bytes")
        return data

    @staticmethod
    def _content_range(response) -> Tuple[int, int, Optional[int]]:
        found = _CONTENT_RANGE.match(response.getheader("Content-Range", ""))
        if found is None:
            raise OSError("HTTP 206 without a Content-Range of one range")
        first, last, size = found.groups()
        return int(first), int(last), None if size == "*" else int(size)

    def _get(self, byte_range: str):
        """The response to GET with this Range, redirects followed; the URL they end at serves
        the archive's later requests."""
        url = self._url
        for _ in range(MAX_REDIRECTS + 1):
            parts = urlsplit(url)
            if not parts.hostname:
                raise ValueError("an http(s) URL without a host")
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            response = _send(parts, target, {"Range": byte_range, "Accept-Encoding": "identity"})
            location = response.getheader("Location")
            if response.status in _REDIRECTS and location:
                _drop(parts.scheme, parts.netloc)
                url = urljoin(url, location)
                if urlsplit(url).scheme not in ("http", "https"):
                    raise OSError("a redirect to a URL that is not http(s)")
                continue
            self._url = url
            return response, parts
        raise OSError(f"more than {MAX_REDIRECTS} redirects")


def _send(parts, target: str, headers: Dict[str, str]) -> http.client.HTTPResponse:
    """The response to one GET, on this thread's connection to the host; sent once more on a new
    connection when a kept-alive one turns out to have been closed by the server."""
    for attempt in (1, 2):
        connection = _connection(parts)
        kept_alive = connection.sock is not None
        try:
            connection.request("GET", target, headers=headers)
            return connection.getresponse()
        except _STALE_CONNECTION:
            _drop(parts.scheme, parts.netloc)
            if not kept_alive or attempt == 2:
                raise
        except BaseException:
            _drop(parts.scheme, parts.netloc)
            raise
    raise AssertionError("unreachable")


_ANY_URL = re.compile(_URL.pattern + r"[^\s'\"<>]+")


def redact(text: str) -> str:
    """text with every URL in it cut to its scheme, host and path: no user name or password, no
    query string (where signed URLs carry their signature), no fragment."""

    def cut(found: re.Match) -> str:
        try:
            parts = urlsplit(found.group(0))
            host = parts.hostname or ""
            port = f":{parts.port}" if parts.port else ""
        except ValueError:  # a port that is not a number, say: nothing of it is kept
            return found.group(0).split("://", 1)[0] + "://"
        if ":" in host:
            host = f"[{host}]"
        return f"{parts.scheme}://{host}{port}{parts.path}"

    return _ANY_URL.sub(cut, text)
