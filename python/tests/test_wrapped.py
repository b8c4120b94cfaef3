"""Archives over 4 GiB written without ZIP64 records, whose 32-bit offsets wrapped: refused with
a reason of their own, and read with recover_wrapped_offsets. Built as sparse files, so the
gigabytes of a stored entry cost no disk."""

import io
import struct
import zlib

import pytest

import ipaprobe
from support import make_ipa, manifest, plist_bytes

WRAP = 1 << 32


def wrapped_archive(path, big_bytes=WRAP + 100):
    """The manifest, then a stored entry of big_bytes whose data is a hole, then the store
    metadata, every size and offset in 32 bits, as Xcode writes them."""
    entries = [("Payload/A.app/Info.plist", plist_bytes(manifest())),
               ("Payload/A.app/Assets.car", None),
               ("iTunesMetadata.plist", plist_bytes({"itemId": 42}))]
    records = []
    with open(path, "wb") as out:
        for name, data in entries:
            offset = out.tell()
            size = big_bytes if data is None else len(data)
            crc = 0 if data is None else zlib.crc32(data)
            encoded = name.encode()
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc,
                                  size % WRAP, size % WRAP, len(encoded), 0) + encoded)
            if data is None:
                out.seek(size, io.SEEK_CUR)
            else:
                out.write(data)
            records.append((encoded, crc, size, offset))
        start = out.tell()
        for encoded, crc, size, offset in records:
            out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc,
                                  size % WRAP, size % WRAP, len(encoded), 0, 0, 0, 0, 0,
                                  offset % WRAP) + encoded)
        end = out.tell()
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records),
                              end - start, start % WRAP, 0))


@pytest.fixture(scope="module")
def wrapped(tmp_path_factory):
    path = tmp_path_factory.mktemp("wrapped") / "big.ipa"
    wrapped_archive(path)
    return path


def test_a_wrapped_archive_is_refused_for_its_wrap_and_read_when_asked(wrapped):
    with pytest.raises(ipaprobe.IpaprobeError) as refusal:
        ipaprobe.probe(wrapped)
    assert refusal.value.reason == ipaprobe.WRAPPED_OFFSETS
    for source in (wrapped, str(wrapped)):
        app = ipaprobe.probe(source, recover_wrapped_offsets=True)
        assert (app.bundle_id, app.build, app.app_store_id) == ("com.example.app", "7", "42")
    with open(wrapped, "rb") as file:
        assert ipaprobe.probe(file, recover_wrapped_offsets=True).app_store_id == "42"


def test_the_recovery_changes_nothing_for_an_ordinary_archive():
    archive = make_ipa([("Payload/A.app/Info.plist", plist_bytes(manifest()))])
    assert (ipaprobe.probe(archive, recover_wrapped_offsets=True)
            == ipaprobe.probe(archive))
