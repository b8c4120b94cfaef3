"""Archives read by range: over HTTP from servers that behave and servers that do not, through
fsspec, each fetching exactly what the library reads; every failure a record with its reason."""

import io
import json

import fsspec
import pytest

import ipaprobe
from ipaprobe.batch import probe_location
from ipaprobe.remote import RangeFile, open_location, redact
from range_server import RangeServer
from support import EXAMPLES, HELLO, REPOSITORY, counted_probe, real_archives


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    (root / "Hello.ipa").write_bytes((EXAMPLES / "Hello.ipa").read_bytes())
    (root / "empty.ipa").write_bytes(b"")
    with RangeServer(root) as server:
        yield server


def library_reads(data):
    reader, _ = counted_probe(data)
    return reader.reads, reader.bytes_read


def test_each_real_archive_over_http_fetches_what_the_library_reads_and_one_byte():
    with RangeServer(REPOSITORY) as server:
        for path, line in real_archives():
            server.counts.reset()
            record = probe_location(server.url(path))
            reader, reason = counted_probe(path.read_bytes())
            # The first request asks for one byte, which gives the size; then each of the
            # library's reads is one request for exactly its range.
            assert (server.counts.requests, server.counts.bytes) == (
                reader.reads + 1, reader.bytes_read + 1)
            assert record["location"] == server.url(path)
            # What was fetched is the archive: the command's values, or the refusal that the
            # file read locally gives.
            if line is None:
                assert reason is not None and record.get("reason") == reason, record
            else:
                assert record == {"location": server.url(path), **json.loads(line)}


def test_a_range_file_seeks_as_io_does():
    data = bytes(range(10))
    file = RangeFile(lambda start, end: data[start:end], len(data))
    for offset, whence, position in [(4, io.SEEK_SET, 4), (2, io.SEEK_CUR, 6),
                                     (-3, io.SEEK_END, 7), (-7, io.SEEK_CUR, 0),
                                     (5, io.SEEK_END, 15)]:
        assert (file.seek(offset, whence), file.tell()) == (position, position)
    assert file.read() == b""  # past the end
    file.seek(7)
    # A position before the start, and a whence that is none of io's three (ValueError, as
    # io's files raise for it), refused with the position left where it was.
    for offset, whence in [(-1, io.SEEK_SET), (-8, io.SEEK_CUR), (-11, io.SEEK_END),
                           (0, 3), (0, -1)]:
        with pytest.raises(ValueError):
            file.seek(offset, whence)
        assert file.tell() == 7
    assert (file.read(2), file.fetches) == (b"\x07\x08", 1)


@pytest.mark.parametrize("quirk, outcome", [
    ("redirect", HELLO),
    # The server closes each connection once it has answered, without saying so: the next
    # request on it is sent again on a new one.
    ("close-idle", HELLO),
    # Read whole, an archive costs its size: refused before anything but the headers is read.
    ("ignore-range", (ipaprobe.OPEN_FAILED, "OSError: the server does not serve byte ranges")),
    ("cut-short", (ipaprobe.READ_FAILED, "OSError: the response ended after")),
    ("wrong-range", (ipaprobe.READ_FAILED, "OSError: asked for bytes")),
    ("fail-reads", (ipaprobe.READ_FAILED, "OSError: HTTP 503 Service Unavailable")),
])
def test_servers_that_misbehave(server, quirk, outcome):
    location = server.url(server.root / "Hello.ipa", quirk)
    record = probe_location(location)
    if isinstance(outcome, dict):
        assert record == {"location": location, **outcome}
    else:
        assert (record["location"], record["reason"]) == (location, outcome[0])
        assert record["detail"].startswith(outcome[1]), record


@pytest.mark.parametrize("name, reason, detail", [
    ("missing.ipa", ipaprobe.OPEN_FAILED, "FileNotFoundError: HTTP 404 Not Found"),
    # The size of an empty file comes from the 416 that a range of it gets.
    ("empty.ipa", ipaprobe.NOT_ZIP, None),
])
def test_what_is_not_an_archive_over_http(server, name, reason, detail):
    record = probe_location(server.url(server.root / name))
    assert record.get("reason") == reason and record.get("detail") == detail


def test_unreachable_and_unknown_locations_cannot_be_opened():
    for location, detail in [
        ("http://127.0.0.1:1/app.ipa", "ConnectionRefusedError: "),
        ("nosuch://bucket/app.ipa", "ValueError: Protocol not known: nosuch"),
        ("memory://no/such.ipa", "FileNotFoundError: "),
    ]:
        record = probe_location(location)
        assert record["reason"] == ipaprobe.OPEN_FAILED, record
        assert record["detail"].startswith(detail), record


def test_fsspec_filesystems_are_read_by_range():
    memory = fsspec.filesystem("memory")
    data = (EXAMPLES / "Hello.ipa").read_bytes()
    memory.pipe("/ranges/Hello.ipa", data)
    memory.mkdir("/ranges/folder.ipa")
    try:
        source = open_location("memory://ranges/Hello.ipa")
        assert ipaprobe.probe(source).document == ipaprobe.probe(data).document
        assert (source.fetches, source.fetched_bytes) == library_reads(data)
        assert probe_location("memory://ranges/Hello.ipa") == {
            "location": "memory://ranges/Hello.ipa", **HELLO}
        assert probe_location("memory://ranges/folder.ipa")["detail"] == (
            "IsADirectoryError: a directory, not a file")
    finally:
        memory.rm("/ranges", recursive=True)


@pytest.mark.parametrize("text, redacted", [
    ("url=URL('https://bucket.s3.amazonaws.com/app.ipa?X-Amz-Signature=abc&X-Amz-Credential=k')",
     "url=URL('https://bucket.s3.amazonaws.com/app.ipa')"),
    ("GET http://user:secret@example.com:8080/a/b.ipa#part failed",
     "GET http://example.com:8080/a/b.ipa failed"),
    ("s3://bucket/key.ipa?versionId=1 and gs://other/x.ipa",
     "s3://bucket/key.ipa and gs://other/x.ipa"),
    ("http://[::1]:9/x?token=t", "http://[::1]:9/x"),
    ("http://host:notaport/x?q", "http://"),
    ("no URL here: [Errno 2] No such file", "no URL here: [Errno 2] No such file"),
])
def test_details_keep_no_query_string_or_credentials(text, redacted):
    assert redact(text) == redacted
