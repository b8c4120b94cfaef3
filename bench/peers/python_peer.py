#!/usr/bin/env python3
"""The short script users run today: zipfile finds the bundle manifest, plistlib decodes it and
the store metadata, and the record is printed as JSON. Prints the bundle identifier among the
rest; exits non-zero on any error."""

import json
import plistlib
import re
import sys
import zipfile

MANIFEST = re.compile(r"^Payload/[^/]+\.app/Info\.plist$")

with zipfile.ZipFile(sys.argv[1]) as archive:
    name = next(name for name in archive.namelist() if MANIFEST.match(name))
    info = plistlib.loads(archive.read(name))
    item_id = ""
    if "iTunesMetadata.plist" in archive.NameToInfo:
        item_id = str(plistlib.loads(archive.read("iTunesMetadata.plist")).get("itemId", ""))

print(json.dumps({
    "appStoreID": item_id,
    "build": info["CFBundleVersion"],
    "bundleID": info["CFBundleIdentifier"],
    "minimumOS": info.get("MinimumOSVersion", ""),
    "name": info.get("CFBundleDisplayName", info.get("CFBundleName", "")),
}, sort_keys=True, separators=(",", ":")))
