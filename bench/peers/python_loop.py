#!/usr/bin/env python3
"""The Python script's work (zipfile finds the manifest, plistlib decodes it and the store
metadata) repeated in one interpreter, so that its start-up is left out: prints one JSON line
per archive with the median time per call in microseconds and the document it formed.
   python_loop.py [--calls N] ARCHIVE..."""

import json
import plistlib
import re
import statistics
import sys
import time
import zipfile

MANIFEST = re.compile(r"^Payload/[^/]+\.app/Info\.plist$")


def probe(path):
    with zipfile.ZipFile(path) as archive:
        name = next(name for name in archive.namelist() if MANIFEST.match(name))
        info = plistlib.loads(archive.read(name))
        item_id = ""
        if "iTunesMetadata.plist" in archive.NameToInfo:
            item_id = str(plistlib.loads(archive.read("iTunesMetadata.plist")).get("itemId", ""))
    return json.dumps({
        "appStoreID": item_id,
        "build": info["CFBundleVersion"],
        "bundleID": info["CFBundleIdentifier"],
        "minimumOS": info.get("MinimumOSVersion", ""),
        "name": info.get("CFBundleDisplayName", info.get("CFBundleName", "")),
    }, sort_keys=True, separators=(",", ":"))


def main():
    args = sys.argv[1:]
    calls = 20
    if args[:1] == ["--calls"]:
        calls, args = max(1, int(args[1])), args[2:]
    for path in args:
        try:
            document, error = probe(path), None
        except Exception as failure:  # a peer's failure is reported, not raised
            document, error = None, f"{type(failure).__name__}: {failure}"[:200]
        times = []
        if error is None:
            for _ in range(calls):
                start = time.perf_counter()
                probe(path)
                times.append((time.perf_counter() - start) * 1e6)
        print(json.dumps({"archive": path, "document": document, "error": error, "calls": calls,
                          "median_us": statistics.median(times) if times else None}), flush=True)


if __name__ == "__main__":
    main()
