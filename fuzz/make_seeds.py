#!/usr/bin/env python3
"""Writes the unminimised seed inputs of the fuzz targets into a scratch directory.

For zip and pipeline: the small real archives of tests/data/ipa and archives made here to reach
ZIP64, data descriptors, stored and DEFLATE entries, data ahead of the archive and store
metadata in each property-list form. For plist and render: the documents of tests/data/plist
and small documents made here that use every element, marker and token of each form.

Usage: fuzz/make_seeds.py OUT_DIR   (then merge OUT_DIR/<target> into fuzz/corpus/<target>,
see fuzz/minimise-corpus)
"""
import datetime
import hashlib
import os
import plistlib
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL_ARCHIVE_BYTES = 100 * 1024


# ---------------------------------------------------------------------------------------------
# Property lists

def xml_every_element():
    return b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd" [
  <!-- internal subset --> <?pi x?> ]>
<!-- comment --><?target data?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>CFBundleVersion</key><string>1.0 &lt;&gt;&amp;&quot;&apos;&#65;&#x263A;</string>
  <key>CFBundleDisplayName</key><string><![CDATA[Shown <name>]]></string>
  <key>CFBundleName</key><string/>
  <key>MinimumOSVersion</key><string>15.0</string>
  <key>itemId</key><integer>123456789</integer>
  <key>neg</key><integer>-9223372036854775808</integer>
  <key>hex</key><integer>0xFFFFFFFFFFFFFFFF</integer>
  <key>real</key><real>-1.5e-300</real>
  <key>hexreal</key><real>0x1.8p3</real>
  <key>inf</key><real>-Infinity</real>
  <key>nan</key><real>nan</real>
  <key>t</key><true/>
  <key>f</key><false></false>
  <key>date</key><date>2024-03-05T14:30:00.123456789+02:00</date>
  <key>utc</key><date>2001-01-01T00:00:00Z</date>
  <key>data</key><data>
    AQL/
    AAAA</data>
  <key>uid</key><dict><key>CF$UID</key><integer>7</integer></dict>
  <key>array</key><array><string>a</string><array/><dict/><plist/></array>
  <key>softwareVersionBundleId</key><string>com.example.app</string>
</dict>
</plist>
"""


def xml_manifest(identifier=b"com.example.app", extra=b""):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            b"<key>CFBundleIdentifier</key><string>" + identifier + b"</string>"
            b"<key>CFBundleVersion</key><string>42</string>"
            b"<key>CFBundleName</key><string>Example</string>"
            b"<key>MinimumOSVersion</key><string>15.0</string>" + extra +
            b"</dict></plist>\n")


def text_every_token():
    return (b"// line comment\n/* block\ncomment */\n{\n"
            b'  CFBundleIdentifier = "com.example.app";\n'
            b"  CFBundleVersion = 1.0-beta_2+x/y:z$;\n"
            b'  CFBundleDisplayName = "esc \\a\\b\\f\\n\\r\\t\\v\\\\ \\" \\101 \\U263a \\ud83d\\ude00";\n'
            b"  MinimumOSVersion = \"15.0\";\n"
            b"  itemId = <*I123456789>;\n"
            b"  neg = <*I-42>;\n"
            b"  real = <*R-1.5e300>;\n"
            b"  yes = <*BY>;\n  no = <*BN>;\n"
            b"  date = <*D2024-03-05 14:30:00 +0200>;\n"
            b"  hex = <0fA1 b2>;\n"
            b"  base64 = <[AQL/ AA==]>;\n"
            b"  uid = { CF$UID = 5; };\n"
            b"  typeduid = { CF$UID = <*I6>; };\n"
            b"  list = (a, \"b\", (), {}, );\n"
            b"  bare;\n"
            b"  \"\xc3\xa9t\xc3\xa9\" = caf\xc3\xa9;\n"
            b"}\n")


def text_strings_file():
    return (b'/* strings */\n"CFBundleIdentifier" = "com.example.app";\n'
            b'CFBundleVersion = "7";\n"CFBundleName" = "Name";\nkey;\n')


def utf16(text, little_endian, mark):
    body = text.decode("utf-8").encode("utf-16-le" if little_endian else "utf-16-be")
    if mark:
        body = (b"\xff\xfe" if little_endian else b"\xfe\xff") + body
    return body


class Bplist:
    """Object by object, references one byte wide unless told otherwise."""

    def __init__(self, ref_size=1):
        self.objects = []
        self.ref_size = ref_size

    def raw(self, head, refs=()):
        self.objects.append((head, list(refs)))
        return len(self.objects) - 1

    @staticmethod
    def head(kind, length):
        if length < 15:
            return bytes([kind | length])
        if length < 256:
            return bytes([kind | 0xF, 0x10, length])
        if length < 65536:
            return bytes([kind | 0xF, 0x11]) + struct.pack(">H", length)
        return bytes([kind | 0xF, 0x12]) + struct.pack(">I", length)

    def ascii(self, text):
        return self.raw(self.head(0x50, len(text)) + text)

    def utf16(self, text):
        units = text.encode("utf-16-be")
        return self.raw(self.head(0x60, len(units) // 2) + units)

    def array(self, refs):
        return self.raw(self.head(0xA0, len(refs)), refs)

    def dict(self, pairs):
        return self.raw(self.head(0xD0, len(pairs)),
                        [k for k, _ in pairs] + [v for _, v in pairs])

    def build(self, version=b"00"):
        out = bytearray(b"bplist" + version)
        offsets = []
        for head, refs in self.objects:
            offsets.append(len(out))
            out += head
            for ref in refs:
                out += ref.to_bytes(self.ref_size, "big")
        table = len(out)
        width = max(1, (table.bit_length() + 7) // 8)
        for offset in offsets:
            out += offset.to_bytes(width, "big")
        out += bytes(6) + bytes([width, self.ref_size])
        out += struct.pack(">QQQ", len(offsets), len(offsets) - 1, table)
        return bytes(out)


def binary_every_marker():
    w = Bplist()
    values = [
        (b"CFBundleIdentifier", w.ascii(b"com.example.app")),
        (b"CFBundleVersion", w.utf16("1.0 \u263a \U0001F600")),
        (b"CFBundleName", w.ascii(b"Name \xff")),
        (b"MinimumOSVersion", w.ascii(b"")),
        (b"itemId", w.raw(b"\x12" + struct.pack(">I", 123456789))),
        (b"u8", w.raw(b"\x10\xff")),
        (b"u16", w.raw(b"\x11\xff\xff")),
        (b"i64", w.raw(b"\x13" + struct.pack(">q", -5))),
        (b"i128", w.raw(b"\x14" + b"\xff" * 8 + struct.pack(">q", -6))),
        (b"u128", w.raw(b"\x14" + bytes(8) + b"\xff" * 8)),
        (b"f32", w.raw(b"\x22" + struct.pack(">f", 0.1))),
        (b"f64", w.raw(b"\x23" + struct.pack(">d", 1e100))),
        (b"date", w.raw(b"\x33" + struct.pack(">d", 0.5))),
        (b"true", w.raw(b"\x09")),
        (b"false", w.raw(b"\x08")),
        (b"data", w.raw(b"\x43\x01\x02\xff")),
        (b"long", w.ascii(b"x" * 20)),
        (b"uid", w.raw(b"\x81\x01\x02")),
        (b"array", w.array([])),
        (b"dict", w.dict([])),
    ]
    shared = w.ascii(b"shared")
    values.append((b"shared", w.array([shared, shared])))
    pairs = [(w.ascii(k) if i % 2 else w.utf16(k.decode()), v)
             for i, (k, v) in enumerate(values)]
    w.dict(pairs)
    return w.build()


def binary_manifest(identifier=b"com.example.app", version=b"00"):
    w = Bplist()
    keys = [w.ascii(k) for k in (b"CFBundleIdentifier", b"CFBundleVersion", b"itemId",
                                 b"softwareVersionBundleId")]
    values = [w.ascii(identifier), w.ascii(b"42"), w.raw(b"\x11\x30\x39"), w.ascii(identifier)]
    w.dict(list(zip(keys, values)))
    return w.build(version)


def binary_shared(levels):
    """Each array holds the one before twice."""
    w = Bplist(ref_size=2)
    level = w.array([w.raw(b"\x10\x07")])
    for _ in range(levels):
        level = w.array([level, level])
    w.dict([(w.ascii(b"itemId"), level)])
    return w.build()


def plistlib_documents():
    value = {
        "CFBundleIdentifier": "com.example.app", "CFBundleVersion": "1",
        "itemId": 123, "real": 1.5, "big": 2**64 - 1, "neg": -2**63, "t": True,
        "date": datetime.datetime(2020, 2, 29, 12, 0, 0), "data": b"\x00\xff",
        "array": [1, "two", [], {}], "uid": plistlib.UID(3), "\u00e9": "\u263a",
    }
    xml = plistlib.dumps({k: v for k, v in value.items() if k != "uid"}, fmt=plistlib.FMT_XML)
    binary = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    return xml, binary


def plist_seeds():
    seeds = {}
    for folder in ("xml", "binary", "text"):
        directory = os.path.join(ROOT, "tests", "data", "plist", folder)
        for name in sorted(os.listdir(directory)):
            if name.endswith((".py", ".md", ".txt")):
                continue
            with open(os.path.join(directory, name), "rb") as f:
                seeds[f"{folder}-{name}"] = f.read()
    xml, binary = plistlib_documents()
    seeds.update({
        "made-xml-every-element": xml_every_element(),
        "made-xml-plistlib": xml,
        "made-xml-empty-plist": b"<plist/>",
        "made-xml-bare-dict": b"<dict><key>a</key><integer>1</integer></dict>",
        "made-binary-every-marker": binary_every_marker(),
        "made-binary-version-01": binary_manifest(version=b"01"),
        "made-binary-plistlib": binary,
        "made-binary-shared": binary_shared(24),
        "made-text-every-token": text_every_token(),
        "made-text-strings-file": text_strings_file(),
        "made-text-utf16le-bom": utf16(text_strings_file(), True, True),
        "made-text-utf16be-bom": utf16(text_strings_file(), False, True),
        "made-text-utf16le": utf16(text_strings_file(), True, False),
        "made-text-utf16be": utf16(b"{ a = (b, <*I1>); }", False, False),
        "made-text-utf8-bom": b"\xef\xbb\xbf{ a = b; }",
        "made-text-empty": b"",
    })
    return seeds


# ---------------------------------------------------------------------------------------------
# Archives

class Zip:
    """A ZIP writer with a switch for each feature the reader handles."""

    def __init__(self, prefix=b"", adjust_offsets=False, zip64_end=False, comment=b""):
        self.prefix = prefix
        self.adjust_offsets = adjust_offsets
        self.zip64_end = zip64_end
        self.comment = comment
        self.entries = []

    def add(self, name, data, method=8, descriptor=None, zip64=False, crc=None):
        self.entries.append(dict(name=name, data=data, method=method, descriptor=descriptor,
                                 zip64=zip64, crc=crc))
        return self

    def build(self):
        out = bytearray(self.prefix)
        base = len(self.prefix) if self.adjust_offsets else 0
        directory = bytearray()
        for e in self.entries:
            data = e["data"]
            packed = zlib.compress(data, 9)[2:-4] if e["method"] == 8 else data
            crc = zlib.crc32(data) if e["crc"] is None else e["crc"]
            flags = 0x8 if e["descriptor"] else 0
            offset = len(out) - len(self.prefix) + base
            local_crc, local_c, local_u = (0, 0, 0) if e["descriptor"] else \
                (crc, len(packed), len(data))
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, e["method"], 0, 0,
                               local_crc, local_c, local_u, len(e["name"]), 0) + e["name"]
            out += packed
            if e["descriptor"] == "signed":
                out += struct.pack("<IIII", 0x08074B50, crc, len(packed), len(data))
            elif e["descriptor"] == "unsigned":
                out += struct.pack("<III", crc, len(packed), len(data))
            elif e["descriptor"] == "zip64":
                out += struct.pack("<IIQQ", 0x08074B50, crc, len(packed), len(data))
            extra = b""
            sizes = (len(packed), len(data), offset)
            if e["zip64"]:
                extra = struct.pack("<HHQQQ", 0x0001, 24, len(data), len(packed), offset)
                sizes = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
            directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 20, flags,
                                     e["method"], 0, 0, crc, sizes[0], sizes[1],
                                     len(e["name"]), len(extra), 0, 0, 0, 0, sizes[2])
            directory += e["name"] + extra
        directory_offset = len(out) - len(self.prefix) + base
        out += directory
        count, size, offset = len(self.entries), len(directory), directory_offset
        if self.zip64_end:
            end64 = len(out) - len(self.prefix) + base
            out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                               size, offset)
            out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
            count, size, offset = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset,
                           len(self.comment)) + self.comment
        return bytes(out)


MANIFEST = b"Payload/Example.app/Info.plist"
STORE = b"iTunesMetadata.plist"


def archive_seeds():
    seeds = {}
    directory = os.path.join(ROOT, "tests", "data", "ipa")
    for folder, _, names in sorted(os.walk(directory)):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.endswith(".ipa") and os.path.getsize(path) <= SMALL_ARCHIVE_BYTES:
                with open(path, "rb") as f:
                    seeds["real-" + os.path.relpath(path, directory).replace("/", "-")] = f.read()

    xml_store = xml_manifest(extra=b"<key>itemId</key><integer>1</integer>"
                                   b"<key>softwareVersionBundleId</key>"
                                   b"<string>com.example.app</string>")
    text_store = b'{ itemId = <*I99>; softwareVersionBundleId = "com.example.app"; }'
    made = {
        "deflate": Zip().add(MANIFEST, xml_manifest()),
        "stored": Zip().add(MANIFEST, xml_manifest(), method=0),
        "descriptor-signed": Zip().add(MANIFEST, xml_manifest(), descriptor="signed"),
        "descriptor-unsigned": Zip().add(MANIFEST, xml_manifest(), method=0,
                                         descriptor="unsigned"),
        "descriptor-zip64": Zip().add(MANIFEST, xml_manifest(), descriptor="zip64"),
        "zip64": Zip(zip64_end=True).add(b"Payload/", b"", method=0)
                                    .add(MANIFEST, xml_manifest(), zip64=True),
        "prefix": Zip(prefix=b"#!stub\n" * 8).add(MANIFEST, xml_manifest()),
        "prefix-adjusted": Zip(prefix=b"MZ" * 20, adjust_offsets=True, comment=b"note")
                           .add(MANIFEST, xml_manifest(), method=0),
        "crc-zero": Zip().add(MANIFEST, xml_manifest(), method=0, crc=0),
        "store-xml": Zip().add(MANIFEST, binary_manifest()).add(STORE, xml_store),
        "store-binary": Zip().add(STORE, binary_manifest(), method=0)
                             .add(MANIFEST, text_strings_file()),
        "store-text": Zip().add(MANIFEST, xml_manifest()).add(STORE, text_store),
        "store-utf16": Zip().add(MANIFEST, xml_manifest())
                            .add(STORE, utf16(text_store, True, True)),
        "store-shared": Zip().add(MANIFEST, xml_manifest()).add(STORE, binary_shared(4)),
        "store-shared-past-budget": Zip().add(MANIFEST, xml_manifest())
                                         .add(STORE, binary_shared(30)),
        "store-empty": Zip().add(MANIFEST, xml_manifest()).add(STORE, b"", method=0),
        "store-twice": Zip().add(MANIFEST, xml_manifest()).add(STORE, text_store)
                            .add(STORE, text_store),
        "manifest-twice": Zip().add(MANIFEST, xml_manifest())
                               .add(b"Payload/Other.app/Info.plist", xml_manifest()),
        "odd-names": Zip().add(b"/abs", b"x", method=0).add(b"../up", b"y", method=0)
                          .add(b"a\\b", b"z", method=0).add(b"", b"", method=0)
                          .add(MANIFEST, xml_every_element()),
        "every-token-manifest": Zip().add(MANIFEST, text_every_token())
                                     .add(STORE, binary_every_marker()),
    }
    for name, archive in made.items():
        seeds["made-" + name] = archive.build()
    return seeds


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    plists = plist_seeds()
    archives = archive_seeds()
    write(os.path.join(out, "plist"), plists)
    write(os.path.join(out, "render"), plists)
    write(os.path.join(out, "zip"), archives)
    write(os.path.join(out, "pipeline"), archives)
    for target, seeds in (("plist", plists), ("zip", archives)):
        total = sum(len(v) for v in seeds.values())
        print(f"{target}: {len(seeds)} seeds, {total} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
