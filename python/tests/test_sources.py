"""Every real archive and example through every kind of source, against the command's line."""

import io
import json
import mmap
import os
import pathlib

import pytest

import ipaprobe
from support import ReadOnly, counted_probe, real_archives

CASES = real_archives()
IDS = [str(path.relative_to(path.parents[1])) for path, _ in CASES]


class BytesPath:
    """An os.PathLike that gives bytes."""

    def __init__(self, path):
        self._path = os.fsencode(path)

    def __fspath__(self):
        return self._path


def through_sources(path):
    """(kind, a thunk that probes path through that kind of source)."""
    data = path.read_bytes()
    yield "str path", lambda: ipaprobe.probe(str(path))
    yield "pathlib.Path", lambda: ipaprobe.probe(pathlib.Path(path))
    yield "bytes PathLike", lambda: ipaprobe.probe(BytesPath(path))
    yield "bytes", lambda: ipaprobe.probe(data)
    yield "bytearray", lambda: ipaprobe.probe(bytearray(data))
    yield "memoryview", lambda: ipaprobe.probe(memoryview(data))
    yield "memoryview slice", lambda: ipaprobe.probe(memoryview(b"front" + data + b"back")[5:-4])
    yield "BytesIO", lambda: ipaprobe.probe(io.BytesIO(data))
    yield "object with read alone", lambda: ipaprobe.probe(ReadOnly(data))

    def open_file(buffering):
        with open(path, "rb", buffering=buffering) as file:
            return ipaprobe.probe(file)

    yield "open file", lambda: open_file(-1)
    yield "unbuffered file", lambda: open_file(0)

    def mapped():
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return ipaprobe.probe(m)

    if data:
        yield "mmap", mapped


@pytest.mark.parametrize("path, line", CASES, ids=IDS)
def test_every_source_gives_the_command_line(path, line):
    reasons = set()
    for kind, run in through_sources(path):
        if line is None:
            with pytest.raises(ipaprobe.IpaprobeError) as refusal:
                run()
            reasons.add(refusal.value.reason)
            continue
        result = run()
        assert result.document == line, kind
        assert result.raw.document == line.encode(), kind
        document = json.loads(line)
        assert (result.app_store_id, result.build, result.bundle_id, result.minimum_os,
                result.name) == (document["appStoreID"], document["build"],
                                 document["bundleID"], document["minimumOS"],
                                 document["name"]), kind
        for field in ("bundle_id", "build", "name", "minimum_os", "app_store_id"):
            assert getattr(result.raw, field).decode("utf-8") == getattr(result, field), kind
    if line is None:
        # The same refusal from every kind of source, and one the library names.
        assert len(reasons) == 1 and reasons <= set(ipaprobe.REASONS), reasons


@pytest.mark.parametrize("path, line", CASES, ids=IDS)
def test_a_file_object_is_read_in_a_few_small_ranges(path, line):
    reader, reason = counted_probe(path.read_bytes(), start=3)
    assert reason is None or line is None
    # The end records, the directory, one or two entries: a few kilobytes, however large the
    # archive (the largest here are 4 MB).
    assert reader.reads <= 8
    assert reader.bytes_read <= 64 * 1024
    assert reader.tell() == 3, "the position is put back"


def test_the_position_is_put_back_after_a_refusal():
    file = io.BytesIO(b"PK\x05\x06 not really an archive")
    file.seek(7)
    with pytest.raises(ipaprobe.IpaprobeError):
        ipaprobe.probe(file)
    assert file.tell() == 7


def test_an_fsspec_file_is_fetched_in_a_few_ranges():
    """fsspec's buffered file, which its S3, GCS and HTTP files are, over a store that counts the
    ranges it serves."""
    fsspec = pytest.importorskip("fsspec", reason="needs fsspec (Debian's python3-fsspec)")
    from fsspec.spec import AbstractBufferedFile
    path, line = next(case for case in CASES if case[0].name == "apple-tv.ipa")  # 4 MB
    data = path.read_bytes()
    fetched = []

    class RangeFile(AbstractBufferedFile):
        def _fetch_range(self, start, end):
            fetched.append(end - start)
            return data[start:end]

    class RangeStore(fsspec.AbstractFileSystem):
        protocol = "ranges"

        def info(self, path, **kwargs):
            return {"name": path, "size": len(data), "type": "file"}

        def _open(self, path, mode="rb", block_size=None, **kwargs):
            return RangeFile(self, path, mode, block_size=block_size, size=len(data),
                             cache_type="readahead")

    with RangeStore(skip_instance_cache=True).open("app.ipa", block_size=16 * 1024) as file:
        assert ipaprobe.probe(file).document == line
    assert len(fetched) <= 4 and sum(fetched) <= 64 * 1024, fetched
