#!/usr/bin/env python3
"""Writes the hostile archives that fuzz/measure-memory runs the tool on, and cases.tsv beside
them: one line per archive with its name, the outcome it must have (ok or fail), and the bytes
the tool may legitimately hold for it (what it reads and keeps), from which the memory bound is
drawn.

Usage: fuzz/hostile_cases.py OUT_DIR
"""
import base64
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import MANIFEST, STORE, Bplist, Zip  # noqa: E402

CAP = 4 * 1024 * 1024
IDENTITY = (b"<key>CFBundleIdentifier</key><string>a.b</string>"
            b"<key>CFBundleVersion</key><string>7</string>")
# Per decoded value the document keeps 16 bytes, per dictionary entry 32 (key view and value).
VALUE_BYTES = 16
ENTRY_BYTES = 32
# The binary reader remembers each object by its offset: 4 bytes per document byte.
OFFSET_SLOT_BYTES = 4
# The directory is walked through one buffer, reused record after record, and nothing of a record
# is kept but the manifest's and the store metadata's: whatever the number of entries, the walk
# holds at most the largest buffer the library takes (core/limits.h, kMaxDirectoryBufferBytes).
DIRECTORY_BUFFER_BYTES = 4 * 1024 * 1024


def xml(more=b""):
    return b"<plist><dict>" + IDENTITY + more + b"</dict></plist>"


def deflate_zeros(total_bytes):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    parts = [packer.compress(chunk) for _ in range(total_bytes >> 20)]
    parts.append(packer.flush())
    return b"".join(parts)


class RawZip(Zip):
    """A Zip whose entries may carry raw compressed bytes and a declared size of their own."""

    def add_raw(self, name, compressed, declared, crc=0):
        self.entries.append(dict(name=name, data=b"", method=8, descriptor=None, zip64=False,
                                 crc=crc, packed=compressed, declared=declared))
        return self

    def build(self):
        out = bytearray()
        directory = bytearray()
        for e in self.entries:
            packed = e.get("packed")
            if packed is None:
                packed = zlib.compress(e["data"], 9)[2:-4] if e["method"] == 8 else e["data"]
            declared = e.get("declared", len(e["data"]))
            crc = zlib.crc32(e["data"]) if e["crc"] is None else e["crc"]
            offset = len(out)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, e["method"], 0, 0, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, len(e["name"]), 0) + e["name"] + packed
            extra = struct.pack("<HHQQQ", 1, 24, declared, len(packed), offset)
            directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, e["method"],
                                     0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(e["name"]),
                                     len(extra), 0, 0, 0, 0, 0xFFFFFFFF) + e["name"] + extra
        start = len(out)
        out += directory
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(self.entries), len(self.entries),
                           len(directory), start, 0)
        return bytes(out)


def binary_with(key, build_value, ref_size=3):
    w = Bplist(ref_size=ref_size)
    value = build_value(w)
    pairs = [(w.ascii(b"CFBundleIdentifier"), w.ascii(b"a.b")),
             (w.ascii(b"CFBundleVersion"), w.ascii(b"7")), (w.ascii(key), value)]
    w.dict(pairs)
    return w.build()


def overlapping_arrays(count, refs):
    """count arrays of refs one-byte references each under CFBundleIdentifier, as many as the
    charge for overlapping objects lets through: their heads stand one after the other and each
    array's references run over the heads after it and on through one region. Objects 230 and up
    are the arrays, every other object below 256 the one boolean that each byte names."""
    out = bytearray(b"bplist00")
    offsets = [len(out)] * 256
    out += b"\x09"
    heads = len(out)
    out += (b"\xAF\x12" + struct.pack(">I", refs)) * count + b"\x01" * refs
    arrays = list(range(230, 230 + count))
    for i, number in enumerate(arrays):
        offsets[number] = heads + 6 * i
    key, listed, top = 230 + count, 231 + count, 256
    offsets[key] = len(out)
    out += Bplist.head(0x50, 18) + b"CFBundleIdentifier"
    offsets[listed] = len(out)
    out += Bplist.head(0xA0, count) + bytes(arrays)
    offsets.append(len(out))
    out += bytes([0xD1, key, listed])
    table = len(out)
    for offset in offsets:
        out += offset.to_bytes(3, "big")
    out += bytes(6) + bytes([3, 1]) + struct.pack(">QQQ", len(offsets), top, table)
    return bytes(out)


def cases():
    manifest = xml()
    bomb = deflate_zeros(1 << 30)

    # Deep nesting: a 4 MiB document of open containers in each form.
    deep_xml = b"<plist><dict>" + IDENTITY + b"<key>deep</key>"
    deep_xml += b"<array>" * ((CAP - len(deep_xml)) // 7)
    deep_text = b"{CFBundleIdentifier = a.b; CFBundleVersion = 7; deep = "
    deep_text += b"(" * (CAP - len(deep_text))
    w = Bplist(ref_size=3)
    level = w.array([])
    for _ in range(300000):
        level = w.array([level])
    w.dict([(w.ascii(b"CFBundleIdentifier"), w.ascii(b"a.b")),
            (w.ascii(b"CFBundleVersion"), w.ascii(b"7")), (w.ascii(b"deep"), level)])
    deep_binary = w.build()

    w = Bplist(ref_size=1)
    key = w.ascii(b"itemId")
    w.dict([(key, w.array([2]))])
    cycle = w.build()

    def shared(levels):
        def build(w):
            level = w.array([w.raw(b"\x10\x07")])
            for _ in range(levels):
                level = w.array([level, level])
            return level
        return binary_with(b"itemId", build, ref_size=2)

    # 2^14 texts of 4,000 "<" that render within the budget but take six bytes each quoted.
    w = Bplist(ref_size=2)
    level = w.raw(Bplist.head(0x50, 4000) + b"<" * 4000)
    for _ in range(14):
        level = w.array([level, level])
    w.dict([(w.ascii(b"itemId"), level)])
    escaping = w.build()

    # One string of 4 MiB of "<" named by the four manifest values: a document of 96 MiB.
    w = Bplist(ref_size=1)
    quoted = w.raw(Bplist.head(0x50, CAP - 400) + b"<" * (CAP - 400))
    w.dict([(w.ascii(k), quoted) for k in (b"CFBundleIdentifier", b"CFBundleVersion",
                                            b"CFBundleDisplayName", b"MinimumOSVersion")])
    quoted_values = w.build()

    # Two 1 MiB keys that differ in their last byte, named by 100,000 small dictionaries.
    w = Bplist(ref_size=3)
    long_a = w.raw(Bplist.head(0x50, 1 << 20) + b"K" * ((1 << 20) - 1) + b"a")
    long_b = w.raw(Bplist.head(0x50, 1 << 20) + b"K" * ((1 << 20) - 1) + b"b")
    one = w.raw(b"\x10\x01")
    small = [w.raw(Bplist.head(0xD0, 2), [long_a, long_b, one, one]) for _ in range(100000)]
    listed = w.raw(Bplist.head(0xA0, len(small)), small)
    w.dict([(w.ascii(b"a"), listed)])
    shared_keys = w.build()

    # 4 MiB manifests of many small entries, and of as many values as the bytes allow.
    big_xml = bytearray(b"<plist><dict>" + IDENTITY)
    i = 0
    while len(big_xml) < CAP - 64:
        big_xml += b"<key>k%d</key><string>v</string>" % i
        i += 1
    big_xml_entries = i
    big_xml += b"</dict></plist>"
    big_text = bytearray(b"{CFBundleIdentifier = a.b; CFBundleVersion = 7;\n")
    i = 0
    while len(big_text) < CAP - 64:
        big_text += b"k%d = v;\n" % i
        i += 1
    big_text_entries = i
    big_text += b"}"
    dense_count = (CAP - 200) // 2
    dense_text = b"{CFBundleIdentifier = a.b; CFBundleVersion = 7; a = (" + \
        b"a," * ((CAP - 100) // 2 - 30) + b");}"
    dense_xml = b"<plist><dict>" + IDENTITY + b"<key>a</key><array>" + \
        b"<true/>" * ((CAP - 200) // 7) + b"</array></dict></plist>"

    def dense_refs(w):
        target = w.raw(b"\x09")
        return w.raw(Bplist.head(0xA0, dense_count - 64), [target] * (dense_count - 64))
    dense_binary = binary_with(b"a", dense_refs, ref_size=1)
    dense_binary_values = dense_count

    # Two arrays of 4 million references, all but their heads the same bytes.
    overlap_count, overlap_refs = 2, CAP - 8192
    overlapping = overlapping_arrays(overlap_count, overlap_refs)

    data_item = b"<plist><dict><key>itemId</key><data>" + \
        base64.b64encode(b"\xff" * (3 * (CAP - 100) // 4 - 64)) + \
        b"</data></dict></plist>"
    data_bytes = 3 * (CAP - 100) // 4 - 64

    # A million directory records after one shared local header, then the manifest.
    million = bytearray()
    million += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, len(manifest),
                           len(manifest), len(MANIFEST), 0) + MANIFEST + manifest
    empty_at = len(million)
    million += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0) + b"e"
    start = len(million)
    record = struct.Struct("<IHHHHHHIIIHHHHHII")
    entry_count = 1000000
    parts = []
    for i in range(entry_count - 1):
        name = b"f/%07d" % i
        parts.append(record.pack(0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0,
                                 0, 0, empty_at) + name)
    parts.append(record.pack(0x02014B50, 20, 20, 0, 0, 0, 0, 0, len(manifest), len(manifest),
                             len(MANIFEST), 0, 0, 0, 0, 0, 0) + MANIFEST)
    million += b"".join(parts)
    size = len(million) - start
    end64 = len(million)
    million += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, entry_count,
                           entry_count, size, start)
    million += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
    million += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, 0)

    def with_manifest(document):
        return Zip().add(MANIFEST, bytes(document)).build()

    def with_store(document):
        return Zip().add(MANIFEST, manifest).add(STORE, bytes(document)).build()

    return [
        # name, archive, outcome, bytes held
        ("baseline", with_manifest(manifest), "ok", 0),
        ("bomb-declaring-1000-bytes", RawZip().add_raw(MANIFEST, bomb, 1000).build(), "fail",
         1001),
        ("bomb-declaring-the-cap", RawZip().add_raw(MANIFEST, bomb, CAP).build(), "fail",
         CAP + 1),
        ("bomb-declaring-1-GiB", RawZip().add_raw(MANIFEST, bomb, 1 << 30).build(), "fail", 0),
        ("store-bomb-declaring-the-cap",
         RawZip().add(MANIFEST, manifest).add_raw(STORE, bomb, CAP).build(), "fail", CAP + 1),
        ("deep-xml-4-MiB", with_manifest(deep_xml), "fail", CAP),
        ("deep-text-4-MiB", with_manifest(deep_text), "fail", CAP),
        ("deep-binary-300000-levels", with_manifest(deep_binary), "fail",
         len(deep_binary) * (1 + OFFSET_SLOT_BYTES)),
        ("cycle-binary-item-id", with_store(cycle), "fail", 0),
        ("binary-long-keys-shared", with_manifest(shared_keys), "fail",
         CAP * (1 + OFFSET_SLOT_BYTES)),
        ("shared-binary-item-id-2^60", with_store(shared(60)), "fail", 64 << 20),
        ("item-id-quoted-six-times", with_store(escaping), "fail", 64 << 20),
        ("million-entries", bytes(million), "ok", DIRECTORY_BUFFER_BYTES + len(manifest)),
        ("manifest-4-MiB-xml-entries", with_manifest(big_xml), "ok",
         CAP + big_xml_entries * (ENTRY_BYTES + 16)),
        ("manifest-4-MiB-text-entries", with_manifest(big_text), "ok",
         CAP + big_text_entries * (ENTRY_BYTES + 16)),
        ("manifest-4-MiB-xml-values", with_manifest(dense_xml), "ok",
         CAP + (CAP // 7) * VALUE_BYTES),
        ("manifest-4-MiB-text-values", with_manifest(dense_text), "ok",
         CAP + (CAP // 2) * (VALUE_BYTES + 1)),
        ("manifest-4-MiB-binary-values", with_manifest(dense_binary), "ok",
         CAP * (1 + OFFSET_SLOT_BYTES) + dense_binary_values * VALUE_BYTES),
        ("manifest-values-quoted-96-MiB", with_manifest(quoted_values), "ok",
         CAP * (1 + OFFSET_SLOT_BYTES) + 4 * 6 * CAP),
        ("manifest-overlapping-arrays", with_manifest(overlapping), "fail",
         CAP * (1 + OFFSET_SLOT_BYTES) + overlap_count * overlap_refs * VALUE_BYTES),
        ("item-id-data-3-MiB-rendered", with_store(data_item), "ok",
         CAP + data_bytes + 2 * 4 * data_bytes),
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "cases.tsv"), "w") as table:
        for name, archive, outcome, held in cases():
            with open(os.path.join(out, name + ".ipa"), "wb") as f:
                f.write(archive)
            table.write(f"{name}\t{outcome}\t{held}\n")


if __name__ == "__main__":
    main()
