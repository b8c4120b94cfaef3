#!/usr/bin/env python3
"""Writes plistlib_expected.txt: what Python's plistlib reads from each binary and XML document
under tests/data/plist, a second reader's view of the same bytes for real_test.cpp.

Run from this folder: python3 make_plistlib_expected.py. The output is committed (written with
Python 3.11), so the tests need no Python. Each line is a path relative to tests/data/plist, a
tab, and one of:
  - the value that plistlib reads, in the tests' notation (describe.h), except where plistlib
    keeps less than the reader: a real is "real" and its value, without its width of 32 or 64
    bits; a date is "date" and its UTC instant in seconds, with microseconds when there are any,
    and no zone;
  - "contains itself": plistlib builds an array or dictionary that holds itself;
  - "non-text key": plistlib builds a dictionary with a key that is not a string;
  - "refused" and the exception behind plistlib's refusal.
A description longer than 16 KiB is given by its CRC-32 and length, then its first 200 bytes:
"crc32 <8 hex digits> of <length> bytes: <beginning>".

plistlib reads an XML dictionary whose one key is "CF$UID" with an integer as a dictionary; it is
written here as the UID that it stands for, the integer's 64-bit pattern, as the reader gives it.
In the binary form such a dictionary stays a dictionary for both.
"""
import codecs
import datetime
import math
import os
import plistlib
import zlib

EPOCH = datetime.datetime(1970, 1, 1)
LONG_BYTES = 16 * 1024


class Cycle(Exception):
    pass


class NonTextKey(Exception):
    pass


# Each byte as the notation writes it inside quotes, for str.translate over bytes read as Latin-1.
QUOTED = {byte: ("\\" + chr(byte) if byte in (0x22, 0x5C) else
                 chr(byte) if 0x20 <= byte < 0x7F else "\\x%02x" % byte) for byte in range(256)}


def quote(raw):
    return '"' + raw.decode("latin-1").translate(QUOTED) + '"'


def utf8(text):
    return text.encode("utf-8", "surrogatepass")


def describe(value, xml, open_containers=()):
    if isinstance(value, (list, dict)):
        if any(value is container for container in open_containers):
            raise Cycle()
        open_containers += (value,)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return ("uint %d" if value >= 0 else "int %d") % value
    if isinstance(value, float):
        return "real nan" if math.isnan(value) else "real %.17g" % value
    if isinstance(value, str):
        return "text " + quote(utf8(value))
    if isinstance(value, bytes):
        return "data <%s>" % value.hex()
    if isinstance(value, datetime.datetime):
        since = value - EPOCH
        seconds = since.days * 86400 + since.seconds
        if since.microseconds:
            return "date %d.%06d" % (seconds, since.microseconds)
        return "date %d" % seconds
    if isinstance(value, plistlib.UID):
        return "uid %d" % value.data
    if isinstance(value, list):
        return "[" + ", ".join(describe(item, xml, open_containers) for item in value) + "]"
    if isinstance(value, dict):
        if not all(isinstance(key, str) for key in value):
            raise NonTextKey()
        number = value.get("CF$UID")
        if xml and len(value) == 1 and isinstance(number, int) and not isinstance(number, bool):
            return "uid %d" % (number % 2**64)
        keys = sorted(value, key=utf8)
        return "{" + ", ".join(quote(utf8(key)) + ": " + describe(value[key], xml, open_containers)
                               for key in keys) + "}"
    if value is None:
        return "none"
    raise TypeError(type(value).__name__)


# Binary documents begin with "bplist"; XML ones with "<", in UTF-8 or UTF-16, after an
# optional byte-order mark. Every other document is in the text form, which plistlib does not
# read.
def form_of(data):
    if data.startswith(b"bplist"):
        return plistlib.FMT_BINARY
    for bom in (codecs.BOM_UTF8, codecs.BOM_UTF16_BE, codecs.BOM_UTF16_LE, b""):
        if data.startswith(bom) and data[len(bom):].startswith((b"<", b"\0<", b"<\0")):
            return plistlib.FMT_XML
    return None


def summarised(description):
    if len(description) <= LONG_BYTES:
        return description
    raw = description.encode("ascii")
    return "crc32 %08x of %d bytes: %s" % (zlib.crc32(raw), len(raw), description[:200])


def outcome(data, fmt):
    try:
        return summarised(describe(plistlib.loads(data, fmt=fmt), fmt == plistlib.FMT_XML))
    except Cycle:
        return "contains itself"
    except NonTextKey:
        return "non-text key"
    except Exception as error:
        cause = error.__context__ if error.__context__ is not None else error
        kind = type(cause)
        if kind.__module__ == "builtins":
            return "refused " + kind.__name__
        return "refused " + kind.__module__.split(".")[-1] + "." + kind.__name__


def main():
    root = ".."
    lines = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith((".md", ".py", ".txt")):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as document:
                data = document.read()
            fmt = form_of(data)
            if fmt is not None:
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                lines.append(relative + "\t" + outcome(data, fmt))
    with open("plistlib_expected.txt", "w", encoding="utf-8", newline="\n") as out:
        out.write("".join(line + "\n" for line in sorted(lines)))


if __name__ == "__main__":
    main()
