#!/usr/bin/env python3
"""Writes the benchmark's archives, byte for byte the same on every run, into a cache directory.

typical      ~3,000 entries, tens of MiB, a 25 KB XML manifest and store metadata
wide         200,000 small entries, so the entry count needs the ZIP64 end record
maxed        a binary manifest just under the 4 MiB entry cap, deflated
huge-sparse  a ZIP64 archive over 6 GiB whose filler entry is a sparse hole, the manifest
             lying beyond 4 GiB

Each archive NAME.ipa gets a NAME.json beside it holding what the tool must print for it. An
archive whose sidecar matches the current recipe and whose size matches is left as it is.
Standard library only.
"""

import argparse
import io
import json
import os
import plistlib
import random
import struct
import sys
import zipfile
import zlib

# Bump when the bytes of any archive change, so that cached archives are written anew.
GENERATOR_VERSION = 3

DATE_TIME = (2024, 5, 17, 9, 30, 0)
DOS_TIME = (9 << 11) | (30 << 5)
DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 17
MIB = 1024 * 1024
GIB = 1024 * MIB

FULL = {
    "typical": {"entries": 3000, "executable_bytes": 18 * MIB, "framework_bytes": MIB,
                "manifest_bytes": 25_000},
    "wide": {"entries": 200_000},
    "maxed": {"manifest_bytes": 4 * MIB - 4096},
    "huge-sparse": {"filler_bytes": 6 * GIB},
}
# Small versions of the same shapes for the smoke test. The wide one keeps more than 65,535
# entries so that its count still needs the ZIP64 end record.
SMALL = {
    "typical": {"entries": 300, "executable_bytes": 2 * MIB, "framework_bytes": 64 * 1024,
                "manifest_bytes": 25_000},
    "wide": {"entries": 70_000},
    "maxed": {"manifest_bytes": 256 * 1024},
    "huge-sparse": {"filler_bytes": 4 * GIB + 512 * MIB},
}

WORDS = (
    "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
    "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu view model "
    "controller button label title detail cell table row section header footer image icon "
    "settings account profile message inbox search filter sort share export import sync"
).split()


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def json_document(record):
    """The exact line the tool prints: keys in byte order, no spaces, HTML-safe escaping."""
    text = json.dumps(record, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text + "\n"


def manifest(app, padding_bytes=0, rng=None):
    """An application manifest as a dict; padding_bytes adds realistic bulk."""
    plist = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": app["name"],
        "CFBundleExecutable": app["executable"],
        "CFBundleIdentifier": app["bundle_id"],
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": app["executable"],
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": "4.2.0",
        "CFBundleSupportedPlatforms": ["iPhoneOS"],
        "CFBundleVersion": app["build"],
        "DTPlatformName": "iphoneos",
        "DTSDKName": "iphoneos17.5",
        "LSRequiresIPhoneOS": True,
        "MinimumOSVersion": app["minimum_os"],
        "UIDeviceFamily": [1, 2],
        "UILaunchStoryboardName": "LaunchScreen",
        "UIRequiredDeviceCapabilities": ["arm64"],
        "UISupportedInterfaceOrientations": [
            "UIInterfaceOrientationPortrait",
            "UIInterfaceOrientationLandscapeLeft",
            "UIInterfaceOrientationLandscapeRight",
        ],
        "CFBundleIcons": {
            "CFBundlePrimaryIcon": {
                "CFBundleIconFiles": ["AppIcon60x60"],
                "CFBundleIconName": "AppIcon",
            }
        },
    }
    if padding_bytes:
        schemes, domains = [], {}
        while len(plistlib.dumps(plist)) < padding_bytes:
            index = len(schemes)
            schemes.append(f"{rng.choice(WORDS)}{index}")
            if index % 4 == 0:
                domains[f"api{index}.{rng.choice(WORDS)}.example.com"] = {
                    "NSExceptionAllowsInsecureHTTPLoads": False,
                    "NSIncludesSubdomains": True,
                }
            plist["LSApplicationQueriesSchemes"] = schemes
            plist["NSAppTransportSecurity"] = {"NSExceptionDomains": domains}
            plist["NSCameraUsageDescription"] = words(rng, 12)
    return plist


def store_metadata(app):
    return plistlib.dumps({
        "artistName": "Bench Software",
        "bundleDisplayName": app["name"],
        "bundleShortVersionString": "4.2.0",
        "bundleVersion": app["build"],
        "genre": "Productivity",
        "itemId": app["item_id"],
        "itemName": app["name"],
        "kind": "software",
        "releaseDate": "2024-05-17T09:30:00Z",
        "softwareVersionBundleId": app["bundle_id"],
        "softwareVersionExternalIdentifier": 865012345,
    })


def expected_output(app):
    return json_document({
        "appStoreID": str(app["item_id"]) if "item_id" in app else "",
        "build": app["build"],
        "bundleID": app["bundle_id"],
        "minimumOS": app["minimum_os"],
        "name": app["name"],
    })


def add(archive, name, data, deflate):
    info = zipfile.ZipInfo(name, DATE_TIME)
    info.create_system = 3
    info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
    archive.writestr(info, data, compresslevel=6)


def write_typical(path, params):
    rng = random.Random(1)
    app = {"bundle_id": "com.example.bench.typical", "name": "Bénch Typical", "build": "4217",
           "minimum_os": "15.0", "executable": "Bench", "item_id": 1480123456}
    bundle = "Payload/Bench.app/"
    files = {
        "Info.plist": (plistlib.dumps(manifest(app, params["manifest_bytes"], rng)), True),
        "PkgInfo": (b"APPL????", True),
        "Bench": (("random", params["executable_bytes"]), True),
        "embedded.mobileprovision": (("random", 12_000), True),
        "_CodeSignature/CodeResources": (None, True),
        "Assets.car": (("random", 3 * params["framework_bytes"]), False),
    }
    frameworks = ["Alamofire", "Kingfisher", "SnapKit", "Realm", "Lottie", "Charts"]
    for framework in frameworks:
        base = f"Frameworks/{framework}.framework/"
        size = params["framework_bytes"]
        files[base + framework] = (("random", size + rng.randrange(size)), True)
        files[base + "Info.plist"] = (plistlib.dumps({"CFBundleIdentifier": f"org.{framework}"}),
                                      True)
    locales = ["Base", "en", "de", "fr", "es", "it", "ja", "ko", "pt-BR", "ru", "zh-Hans"]
    remaining = params["entries"] - len(files) - 4
    for index in range(remaining):
        kind = index % 3
        if kind == 0:
            files[f"{locales[index % len(locales)]}.lproj/Screen{index:04d}.strings"] = (
                "\n".join(f'"{words(rng, 2)}" = "{words(rng, 6)}";'
                          for _ in range(rng.randrange(5, 60))).encode(), True)
        elif kind == 1:
            files[f"images/asset{index:04d}@2x.png"] = (("random", rng.randrange(2048, 40_000)),
                                                       False)
        else:
            files[f"Screens/Screen{index:04d}.nib"] = (words(rng, rng.randrange(50, 800)).encode(),
                                                     True)
    files["_CodeSignature/CodeResources"] = (plistlib.dumps(
        {"files": {name: zlib.crc32(name.encode()).to_bytes(4, "big") * 5
                   for name in sorted(files)}}), True)

    with zipfile.ZipFile(path, "w") as archive:
        for directory in ("Payload/", bundle):
            add(archive, directory, b"", False)
        for name in sorted(files):
            data, deflate = files[name]
            if isinstance(data, tuple):
                data = rng.randbytes(data[1])
            add(archive, bundle + name, data, deflate)
        add(archive, "iTunesArtwork", rng.randbytes(60_000), False)
        add(archive, "iTunesMetadata.plist", store_metadata(app), True)
    return app


def write_wide(path, params):
    rng = random.Random(2)
    app = {"bundle_id": "com.example.bench.wide", "name": "Bench Wide", "build": "90210",
           "minimum_os": "16.4", "executable": "Wide", "item_id": 1599000001}
    count = params["entries"] - 2
    with zipfile.ZipFile(path, "w") as archive:
        for index in range(count):
            if index == count // 2:
                add(archive, "Payload/Wide.app/Info.plist", plistlib.dumps(manifest(app)), True)
            data = words(rng, rng.randrange(2, 12)).encode()
            add(archive, f"Payload/Wide.app/res/{index // 1000:03d}/item{index:06d}.txt", data,
                index % 2 == 0)
        add(archive, "iTunesMetadata.plist", store_metadata(app), True)
    return app


def write_maxed(path, params):
    rng = random.Random(3)
    app = {"bundle_id": "com.example.bench.maxed", "name": "Bench Maxed", "build": "7",
           "minimum_os": "17.0", "executable": "Maxed"}
    target = params["manifest_bytes"]
    plist = manifest(app)
    index = 0
    while (size := len(plistlib.dumps(plist, fmt=plistlib.FMT_BINARY))) < target - 2000:
        # An entry takes about 110 bytes; adding a safe share of what is missing at once keeps
        # the number of trial encodings small.
        for _ in range(max(1, (target - 2000 - size) // 200)):
            plist[f"BenchLocalizedString{index:06d}"] = words(rng, rng.randrange(4, 24))
            index += 1
    # One padding string brings the size to the target exactly; its length is what is solved.
    plist["BenchPadding"] = ""
    for _ in range(8):
        missing = target - len(plistlib.dumps(plist, fmt=plistlib.FMT_BINARY))
        if missing == 0:
            break
        plist["BenchPadding"] = "p" * max(0, len(plist["BenchPadding"]) + missing)
    content = plistlib.dumps(plist, fmt=plistlib.FMT_BINARY)
    if len(content) != target:
        sys.exit(f"generate: maxed manifest is {len(content)} bytes, wanted {target}")
    with zipfile.ZipFile(path, "w") as archive:
        add(archive, "Payload/", b"", False)
        add(archive, "Payload/Maxed.app/", b"", False)
        add(archive, "Payload/Maxed.app/Maxed", rng.randbytes(MIB), True)
        add(archive, "Payload/Maxed.app/Info.plist", content, True)
        add(archive, "Payload/Maxed.app/PkgInfo", b"APPL????", True)
    return app


def crc32_of_zeros(length):
    """CRC-32 of `length` zero bytes in O(log length): zero bytes only shift the register, so
    the shift operator is raised to the power 8 * length by squaring (GF(2) matrices)."""

    def times(matrix, vector):
        result, row = 0, 0
        while vector:
            if vector & 1:
                result ^= matrix[row]
            vector >>= 1
            row += 1
        return result

    def square(matrix):
        return [times(matrix, matrix[row]) for row in range(32)]

    # Operator for one zero bit on the reflected register.
    operator = [0xEDB88320] + [1 << row for row in range(31)]
    register = 0xFFFFFFFF
    bits = 8 * length
    while bits:
        if bits & 1:
            register = times(operator, register)
        operator = square(operator)
        bits >>= 1
    return register ^ 0xFFFFFFFF


def write_huge_sparse(path, params):
    """Laid out by hand: a stored filler entry whose data is a hole, then the manifest and the
    store metadata with local headers beyond 4 GiB, a central directory with ZIP64 extra fields,
    the ZIP64 end record, its locator and the classic end record."""
    app = {"bundle_id": "com.example.bench.huge", "name": "Bench Huge", "build": "65536",
           "minimum_os": "17.4", "executable": "Huge", "item_id": 1700000042}
    filler_bytes = params["filler_bytes"]
    entries = [
        ("Payload/Huge.app/Filler.bin", None),
        ("Payload/Huge.app/Info.plist", plistlib.dumps(manifest(app))),
        ("iTunesMetadata.plist", store_metadata(app)),
    ]
    central = io.BytesIO()
    with open(path, "wb") as out:
        for name, content in entries:
            offset = out.tell()
            encoded = name.encode()
            if content is None:
                crc, size, packed = crc32_of_zeros(filler_bytes), filler_bytes, filler_bytes
                method = 0
            else:
                compressor = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
                data = compressor.compress(content) + compressor.flush()
                crc, size, packed, method = zlib.crc32(content), len(content), len(data), 8
            big = size >= 0xFFFFFFFF or packed >= 0xFFFFFFFF
            local_extra = struct.pack("<HHQQ", 1, 16, size, packed) if big else b""
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, DOS_TIME, DOS_DATE,
                                  crc, 0xFFFFFFFF if big else packed,
                                  0xFFFFFFFF if big else size, len(encoded), len(local_extra)))
            out.write(encoded + local_extra)
            if content is None:
                out.seek(packed, os.SEEK_CUR)
            else:
                out.write(data)
            zip64 = b""
            if big:
                zip64 += struct.pack("<QQ", size, packed)
            if offset >= 0xFFFFFFFF:
                zip64 += struct.pack("<Q", offset)
            extra = struct.pack("<HH", 1, len(zip64)) + zip64 if zip64 else b""
            central.write(struct.pack(
                "<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, method, DOS_TIME,
                DOS_DATE, crc, 0xFFFFFFFF if big else packed, 0xFFFFFFFF if big else size,
                len(encoded), len(extra), 0, 0, 0, 0o100644 << 16,
                0xFFFFFFFF if offset >= 0xFFFFFFFF else offset))
            central.write(encoded + extra)
        directory_offset = out.tell()
        directory = central.getvalue()
        out.write(directory)
        zip64_end_offset = out.tell()
        count = len(entries)
        out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                              len(directory), directory_offset))
        out.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_end_offset, 1))
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory),
                              0xFFFFFFFF, 0))
    return app


WRITERS = {
    "typical": write_typical,
    "wide": write_wide,
    "maxed": write_maxed,
    "huge-sparse": write_huge_sparse,
}


def generate(out_dir, small, only=None):
    """Writes what is missing or stale; returns [(name, archive path, sidecar dict)]."""
    os.makedirs(out_dir, exist_ok=True)
    recipes = SMALL if small else FULL
    written = []
    for name, writer in WRITERS.items():
        if only and name not in only:
            continue
        recipe = {"generator": GENERATOR_VERSION, "params": recipes[name]}
        path = os.path.join(out_dir, name + ".ipa")
        sidecar_path = os.path.join(out_dir, name + ".json")
        try:
            with open(sidecar_path) as handle:
                sidecar = json.load(handle)
            if sidecar["recipe"] == recipe and os.path.getsize(path) == sidecar["size"]:
                written.append((name, path, sidecar))
                continue
        except (OSError, ValueError, KeyError):
            pass
        print(f"generate: writing {path}", file=sys.stderr)
        temporary = path + ".partial"
        app = writer(temporary, recipes[name])
        os.replace(temporary, path)
        sidecar = {"recipe": recipe, "size": os.path.getsize(path),
                   "bundle_id": app["bundle_id"], "expected": expected_output(app)}
        with open(sidecar_path + ".partial", "w") as handle:
            json.dump(sidecar, handle, ensure_ascii=False, indent=1)
        os.replace(sidecar_path + ".partial", sidecar_path)
        written.append((name, path, sidecar))
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--small", action="store_true", help="small versions for a smoke test")
    parser.add_argument("--out", help="cache directory (default bench/.cache/archives[-small])")
    parser.add_argument("--only", nargs="*", choices=sorted(WRITERS), help="only these archives")
    args = parser.parse_args()
    out = args.out or os.path.join(here, ".cache", "archives-small" if args.small else "archives")
    for name, path, sidecar in generate(out, args.small, args.only):
        print(f"{name}\t{sidecar['size']}\t{path}")


if __name__ == "__main__":
    main()
