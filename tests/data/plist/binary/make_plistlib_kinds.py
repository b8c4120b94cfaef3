#!/usr/bin/env python3
"""Writes plistlib_kinds.plist: every kind Python's plistlib writes in the binary form, from an
independent writer. Run from this folder; the output is committed, so the tests need no Python."""
import datetime
import plistlib

shared = ["shared", 1]
document = {
    "ascii": "plain",
    "unicode": "caf\u00e9 \u2615 \U0001F600",
    "empty": "",
    "long": "x" * 20,
    "ints": [0, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, -1, -(2**63)],
    "reals": [0.1, -2.5, float("inf")],
    "dates": [datetime.datetime(2024, 2, 29, 12, 34, 56, 789000), datetime.datetime(1900, 1, 1)],
    "data": bytes(range(20)),
    "uids": [plistlib.UID(7), plistlib.UID(300), plistlib.UID(2**40)],
    "booleans": [True, False],
    "nested": {"array": [1, "two", [3.0]], "dict": {"b": 1, "a": 2}},
    "first": shared,
    "second": shared,
}

with open("plistlib_kinds.plist", "wb") as out:
    plistlib.dump(document, out, fmt=plistlib.FMT_BINARY)
