"""What the package's tests share: the repository's real archives with what the command prints
for each, small archives made in code, and file objects that count or misbehave."""

import io
import json
import plistlib
import zipfile
from pathlib import Path

import ipaprobe

REPOSITORY = Path(__file__).resolve().parents[2]
CORPUS = REPOSITORY / "tests" / "data"
EXAMPLES = REPOSITORY / "examples"

#: The five values of examples/Hello.ipa, under the keys of the command's document, in its order.
HELLO = {"appStoreID": "1234567890", "build": "42", "bundleID": "com.example.hello",
         "minimumOS": "15.0", "name": "Hello World"}

#: Where the archives made here hold their manifest.
MANIFEST = "Payload/App.app/Info.plist"


def real_archives():
    """(path, the command's line or None for a refusal) for each real archive and example."""
    expected = json.loads((CORPUS / "ipa" / "expected.json").read_text(encoding="utf-8"))
    cases = [(CORPUS / name, None if line == "FAIL" else line + "\n")
             for name, line in sorted(expected.items())]
    cases.append((EXAMPLES / "Hello.ipa", json.dumps(HELLO, separators=(",", ":")) + "\n"))
    cases.append((EXAMPLES / "Mismatched.ipa", None))
    return cases


def manifest(**values):
    """A manifest with an identifier and a version, as a dict; None drops a key."""
    plist = {"CFBundleIdentifier": "com.example.app", "CFBundleVersion": "7",
             "CFBundleName": "App", "MinimumOSVersion": "16.0"}
    plist.update(values)
    return {key: value for key, value in plist.items() if value is not None}


def plist_bytes(value, fmt=plistlib.FMT_BINARY):
    return plistlib.dumps(value, fmt=fmt)


def make_ipa(entries, compression=zipfile.ZIP_DEFLATED):
    """An archive of (name, bytes) entries, in that order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2024, 5, 17, 9, 30, 0)), data,
                             compress_type=compression)
    return buffer.getvalue()


def simple_ipa(**values):
    return make_ipa([(MANIFEST, plist_bytes(manifest(**values)))])


def binary_manifest_with(raw_name):
    """A binary manifest whose CFBundleName (and the key Raw) holds raw_name's bytes as they are,
    which plistlib cannot write: it writes a placeholder of the same length, replaced after."""
    placeholder = ("n=" + "Q" * (len(raw_name) - 2)).encode()
    assert len(placeholder) == len(raw_name) and len(raw_name) >= 2
    document = plist_bytes(manifest(CFBundleName=placeholder.decode(), Raw=placeholder.decode()))
    assert document.count(placeholder) == 1  # one object, referenced twice
    return document.replace(placeholder, raw_name)


class CountingReader(io.RawIOBase):
    """A raw binary file over bytes that counts the reads and the bytes read."""

    def __init__(self, data):
        self._file = io.BytesIO(data)
        self.reads = 0
        self.bytes_read = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._file.seek(offset, whence)

    def tell(self):
        return self._file.tell()

    def readinto(self, buffer):
        count = self._file.readinto(buffer)
        self.reads += 1
        self.bytes_read += count
        return count


def counted_probe(data, start=0):
    """A CountingReader over data, left at start, once probe() has read it; and the reason it
    was refused, or None when it was read."""
    reader = CountingReader(data)
    reader.seek(start)
    try:
        ipaprobe.probe(reader)
    except ipaprobe.IpaprobeError as refusal:
        return reader, refusal.reason
    return reader, None


class ReadOnly:
    """A file-like object with seek() and read() alone: no readinto, no tell, not io."""

    def __init__(self, data):
        self._file = io.BytesIO(data)

    def seek(self, offset, whence=io.SEEK_SET):
        return self._file.seek(offset, whence)

    def read(self, size=-1):
        return self._file.read(size)
