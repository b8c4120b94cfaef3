"""Every reason the library gives reaches Python as IpaprobeError with that reason; a path that
cannot be opened raises the OSError that open() would."""

import errno
import io
import os
import pickle
import zipfile

import pytest

import ipaprobe
from support import MANIFEST, make_ipa, manifest, plist_bytes, simple_ipa

STORE = "iTunesMetadata.plist"


def damaged_crc():
    data = plist_bytes(manifest())
    archive = bytearray(make_ipa([(MANIFEST, data)], zipfile.ZIP_STORED))
    at = archive.index(data) + len(data) - 1
    archive[at] ^= 0xFF
    return bytes(archive)


def item_id_too_long():
    # One 1 MiB string that a binary list names 70 times: small to store, over 64 MiB as text.
    store = plist_bytes({"itemId": ["x" * (1 << 20)] * 70})
    return make_ipa([(MANIFEST, plist_bytes(manifest())), (STORE, store)])


REFUSALS = [
    (ipaprobe.NOT_ZIP, lambda: b"this is not an archive"),
    (ipaprobe.NOT_ZIP, lambda: b""),
    (ipaprobe.NO_MANIFEST, lambda: make_ipa([("Payload/App.app/Other.plist", b"x")])),
    (ipaprobe.NO_MANIFEST, lambda: make_ipa([("Top/Payload/App.app/Info.plist",
                                              plist_bytes(manifest()))])),
    (ipaprobe.TWO_MANIFESTS, lambda: make_ipa([(MANIFEST, plist_bytes(manifest())),
                                               ("Payload/Two.app/Info.plist",
                                                plist_bytes(manifest()))])),
    (ipaprobe.ENTRY_TOO_LARGE, lambda: make_ipa([(MANIFEST, b" " * (4 * 1024 * 1024 + 1))])),
    (ipaprobe.UNSUPPORTED_ENTRY, lambda: make_ipa([(MANIFEST, plist_bytes(manifest()))],
                                                  zipfile.ZIP_BZIP2)),
    (ipaprobe.DAMAGED_ENTRY, damaged_crc),
    (ipaprobe.MANIFEST_NOT_PLIST, lambda: make_ipa([(MANIFEST, b"<plist><dict>")])),
    (ipaprobe.MANIFEST_NOT_PLIST, lambda: make_ipa([(MANIFEST, plist_bytes(["an", "array"]))])),
    (ipaprobe.NO_IDENTIFIER, lambda: simple_ipa(CFBundleIdentifier=None)),
    (ipaprobe.NO_IDENTIFIER, lambda: simple_ipa(CFBundleIdentifier="")),
    (ipaprobe.NO_VERSION, lambda: simple_ipa(CFBundleVersion=7)),
    (ipaprobe.TWO_STORE_METADATA, lambda: make_ipa([(MANIFEST, plist_bytes(manifest())),
                                                    (STORE, plist_bytes({})),
                                                    (STORE, plist_bytes({}))])),
    (ipaprobe.STORE_METADATA_NOT_PLIST, lambda: make_ipa([(MANIFEST, plist_bytes(manifest())),
                                                          (STORE, b"garbage")])),
    (ipaprobe.OTHER_APP, lambda: make_ipa([
        (MANIFEST, plist_bytes(manifest())),
        (STORE, plist_bytes({"softwareVersionBundleId": "com.example.other"}))])),
    (ipaprobe.ITEM_ID_TOO_LONG, item_id_too_long),
]


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("reason, make", REFUSALS,
                         ids=[f"{reason}-{i}" for i, (reason, _) in enumerate(REFUSALS)])
def test_each_refusal_names_its_reason(reason, make, tmp_path):
    data = make()
    path = tmp_path / "app.ipa"
    path.write_bytes(data)
    for source in (data, io.BytesIO(data), path):
        with pytest.raises(ipaprobe.IpaprobeError) as refusal:
            ipaprobe.probe(source)
        assert refusal.value.reason == reason
        assert str(refusal.value), "a message"


def test_the_refusal_is_a_value_error_that_pickles():
    with pytest.raises(ValueError) as refusal:
        ipaprobe.probe(b"nothing")
    copy = pickle.loads(pickle.dumps(refusal.value))
    assert type(copy) is ipaprobe.IpaprobeError
    assert (copy.reason, str(copy)) == (ipaprobe.NOT_ZIP, str(refusal.value))


def test_too_many_keys_is_the_librarys_refusal():
    data = simple_ipa()
    assert len(ipaprobe.probe(data, keys=[f"K{i}" for i in range(ipaprobe.MAX_KEYS)]).extra) == 64
    with pytest.raises(ipaprobe.IpaprobeError) as refusal:
        ipaprobe.probe(data, keys=[f"K{i}" for i in range(ipaprobe.MAX_KEYS + 1)])
    assert refusal.value.reason == ipaprobe.INVALID_ARGUMENT


def test_paths_that_cannot_be_opened_raise_what_open_raises(tmp_path):
    missing = tmp_path / "missing.ipa"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path, error_type, number in [(missing, FileNotFoundError, errno.ENOENT),
                                     (tmp_path, IsADirectoryError, errno.EISDIR),
                                     (fifo, OSError, None)]:
        for given in (path, str(path)):
            with pytest.raises(error_type) as failure:
                ipaprobe.probe(given)
            assert failure.value.filename == str(path)
            if number is not None:
                assert failure.value.errno == number
            assert not isinstance(failure.value, ipaprobe.IpaprobeError)


def test_a_path_with_a_name_beyond_ascii_opens(tmp_path):
    path = tmp_path / "Ünïcödé app.ipa"
    path.write_bytes(simple_ipa())
    assert ipaprobe.probe(path).bundle_id == "com.example.app"


@pytest.mark.parametrize("source, keys, error", [
    ("has\0nul.ipa", (), ValueError),
    (b"", ("a\0b",), ValueError),
    (b"", "CFBundleShortVersionString", TypeError),  # one key, not a sequence of keys
    (b"", (1,), TypeError),
    (b"", ("\udcff",), UnicodeEncodeError),
    (12, (), TypeError),
    (object(), (), TypeError),
    (memoryview(b"abcd")[::2], (), BufferError),  # not contiguous
    (io.StringIO("text"), (), TypeError),
], ids=["nul in path", "nul in key", "str as keys", "int key", "surrogate key", "int", "object",
        "strided view", "text file"])
def test_arguments_that_no_call_takes(source, keys, error):
    with pytest.raises(error):
        ipaprobe.probe(source, keys=keys)
