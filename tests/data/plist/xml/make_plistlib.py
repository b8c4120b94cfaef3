#!/usr/bin/env python3
"""Writes plistlib.plist: one document with every kind Python's plistlib writes in XML.

Run from this folder: python3 make_plistlib.py. The output is committed; the tests read it.
"""
import datetime
import plistlib

value = {
    "text": "plain",
    "markup": '<a href="x">&amp;</a>',
    "unicode": "caf\u00e9 \U0001F600",
    "empty": "",
    "lines": "one\ntwo\tthree",
    "uint": 18446744073709551615,
    "int": -9223372036854775808,
    "zero": 0,
    "real": 0.1,
    "large": 1e300,
    "negative": -2.5,
    "yes": True,
    "no": False,
    "date": datetime.datetime(2024, 2, 29, 12, 30, 45),
    "data": bytes(range(60)),
    "no data": b"",
    "array": [1, "two", [], {}],
    "nested": {"deeper": {"deepest": [True]}},
}

with open("plistlib.plist", "wb") as out:
    plistlib.dump(value, out, fmt=plistlib.FMT_XML, sort_keys=True)
