#!/usr/bin/env python3
"""Writes property lists as real writers lay them out, up to the 4 MiB entry cap, for
writers_test.cpp: Python's plistlib in the binary and XML forms (it shares equal keys and values,
and each container object once, in the binary form) and the text form as this script writes it.

Usage: make_writer_documents.py OUT_DIR. Writes the documents into OUT_DIR and expected.txt, one
check a line, fields separated by tabs:
  NAME  entries  N                  the top-level dictionary holds N entries
  NAME  PATH  DESCRIPTION           the value at PATH is described so (describe.h's notation)
  NAME  *  crc32 HEX of N bytes     the description of the whole top level, by CRC-32 and length
PATH is keys and array indexes separated by "/".
"""
import os
import plistlib
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                                "plist", "real"))
from make_plistlib_expected import describe  # noqa: E402

CAP = 4 * 1024 * 1024


def at(value, path):
    for part in path.split("/") if path else []:
        value = value[int(part)] if isinstance(value, list) else value[part]
    return value


class Out:
    def __init__(self, directory):
        self.directory = directory
        self.lines = []

    def document(self, name, data, value, paths=(), whole=False, xml=False):
        if len(data) > CAP:
            sys.exit(f"{name} is {len(data)} bytes, over the cap: write fewer entries")
        with open(os.path.join(self.directory, name), "wb") as out:
            out.write(data)
        self.lines.append(f"{name}\tentries\t{len(value)}")
        for path in paths:
            self.lines.append(f"{name}\t{path}\t{describe(at(value, path), xml)}")
        if whole:
            raw = describe(value, xml).encode("ascii")
            self.lines.append(f"{name}\t*\tcrc32 {zlib.crc32(raw):08x} of {len(raw)} bytes")

    def plistlib(self, name, value, fmt, **checks):
        xml = fmt == plistlib.FMT_XML
        self.document(name, plistlib.dumps(value, fmt=fmt), value, xml=xml, **checks)

    def finish(self):
        with open(os.path.join(self.directory, "expected.txt"), "w", encoding="utf-8") as out:
            out.write("".join(line + "\n" for line in self.lines))


def records(count):
    """Records of 30 keys of 300 bytes each; plistlib writes each key once."""
    keys = ["k%02d" % j + "x" * 297 for j in range(30)]
    return {"CFBundleIdentifier": "t.id",
            "records": [{keys[j]: i % 1000 + j for j in range(30)} for i in range(count)]}


def sample(value, every=997):
    """Every so many of the top-level keys, the last included."""
    keys = list(value)
    return keys[::every] + keys[-1:]


def mixed(count):
    """A manifest of every kind but reals and dates, equal values repeated."""
    value = {"CFBundleIdentifier": "t.id"}
    for i in range(count):
        kind = i % 6
        if kind == 0:
            item = "text <&> \"quoted\" caf\u00e9 %d" % i
        elif kind == 1:
            item = i * 7919 - 10 ** 6
        elif kind == 2:
            item = i % 4 == 0
        elif kind == 3:
            item = bytes(range(i % 40))
        elif kind == 4:
            item = ["shared", "value %d" % (i % 10), []]
        else:
            item = {"name": "entry", "index": i, "flags": [True, False]}
        value["Key%06d" % i] = item
    return value


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def openstep(value):
    if isinstance(value, str):
        return quoted(value)
    if isinstance(value, bytes):
        return "<" + value.hex() + ">"
    if isinstance(value, list):
        return "(" + ", ".join(openstep(item) for item in value) + ")"
    return "{ " + "".join(quoted(key) + " = " + openstep(item) + "; "
                          for key, item in value.items()) + "}"


def text_mixed(target):
    """A text-form manifest of strings, data, arrays and dictionaries up to target bytes, with
    the keys of its records repeated as a writer of this form repeats them."""
    value = {"CFBundleIdentifier": "t.id"}
    size = 0
    i = 0
    while size < target:
        kind = i % 4
        if kind == 0:
            item = "line one\nline \"two\" \\ %d" % i
        elif kind == 1:
            item = bytes(range(i % 30))
        elif kind == 2:
            item = ["a", "b c", str(i)]
        else:
            item = {"k%02d" % j + "x" * 40: str(j) for j in range(8)}
        key = "Key%06d" % i
        value[key] = item
        size += len(quoted(key)) + len(" = ") + len(openstep(item)) + len("; ")
        i += 1
    return value


def main():
    out = Out(sys.argv[1])
    binary, xml = plistlib.FMT_BINARY, plistlib.FMT_XML

    # Keys shared by many dictionaries: 10,000 records in binary, about as many as fit in XML.
    out.plistlib("records.bplist", records(10000), binary,
                 paths=("records/0", "records/9999", "CFBundleIdentifier"))
    out.plistlib("records.xml", records(400), xml, paths=("records/0", "records/399"))

    # One long key named by many one-entry dictionaries; long keys that differ only at the end.
    key = "K" * 65536
    long_key = {"list": [{key: i} for i in range(2050)]}
    out.plistlib("one-entry-long-key.bplist", long_key, binary, paths=("list/2049",))
    prefixed = {"p" * 65530 + "%05d" % i: i for i in range(60, 0, -1)}
    out.plistlib("long-keys.bplist", prefixed, binary, whole=True)
    out.plistlib("long-keys.xml", prefixed, xml, whole=True)

    # Shared values: one 1 MiB string named 100,000 times, one dictionary named 50,000 times.
    big = "v" * (1 << 20)
    inner = {"a": big, "b": [1, 2, 3]}
    shared = {"CFBundleIdentifier": "t.id", "list": [big] * 100000, "dicts": [inner] * 50000}
    out.plistlib("shared-values.bplist", shared, binary,
                 paths=("list/99999", "dicts/49999/b", "CFBundleIdentifier"))

    # Deep sharing: 2^60 paths through 60 arrays, and 255 nested arrays named twice, which with
    # the top dictionary make the deepest nesting the reader follows.
    paths = [1]
    for _ in range(60):
        paths = [paths, paths]
    deep = []
    for _ in range(254):
        deep = [deep]
    sharing = {"paths": paths, "deep": deep, "again": deep}
    out.plistlib("deep-sharing.bplist", sharing, binary,
                 paths=("/".join(["paths"] + ["1"] * 60), "deep", "again"))
    out.plistlib("deep.xml", {"deep": deep, "again": deep}, xml, paths=("deep", "again"))

    # Every kind just under the cap, in each form.
    for fmt, name, count in ((binary, "mixed.bplist", 90000), (xml, "mixed.xml", 46000)):
        value = mixed(count)
        out.plistlib(name, value, fmt, paths=sample(value))
    text = text_mixed(CAP - 4096)
    out.document("mixed.txt", ("// written by make_writer_documents.py\n" +
                               openstep(text) + "\n").encode("utf-8"), text, paths=sample(text))
    strings = {"key %d" % i: "value \"%d\"" % i for i in range(110000)}
    out.document("strings.strings",
                 "".join(quoted(k) + " = " + quoted(v) + ";\n"
                         for k, v in strings.items()).encode("utf-8"),
                 strings, paths=sample(strings))
    out.finish()


if __name__ == "__main__":
    main()
