#!/usr/bin/env python3
"""Times the Python package's probe() against zipfile + plistlib doing the same job
(peers/python_loop.py), side by side in one interpreter, on the benchmark's archives and the
real ones that must be read.

Each archive is read by path by both; the typical archive also through an open Python file
object and from bytes in memory, each peer given the same source. The calls alternate between
the two tools, each call timed on its own, and the medians are compared. Then threads: the same
passes over the real archives by 1 thread and by 8 at once, by path and from bytes, for both
tools, as calls per second. Every result is checked: probe()'s document must be the command's
exact line, the peer's bundle identifier the archive's.

   bench/python_bench.py [--small] [--only ARCHIVE...] [--no-build]

Runs itself in build/python/venv, where it first installs the package from ./python as the
README does (--no-build: as it is there). Writes python-results.md and python-results.json into
bench/ (bench/.cache/small-python-results/ with --small) and prints the table. Exits non-zero
when a result is wrong; targets are reported, never enforced.
"""

import argparse
import hashlib
import io
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
import package_venv  # noqa: E402

sys.path.insert(0, os.path.join(BENCH, "peers"))
import measure  # noqa: E402
from python_loop import probe as peer_probe  # noqa: E402

TARGETS = {("typical", "path"): 100, ("typical", "file object"): 20, ("wide", "path"): 300}
# Each tool is timed for at least this many calls and this long, the calls alternating.
MIN_CALLS = {"ipaprobe": 200, "peer": 10}
MIN_SECONDS = 1.0
SLOW_SECONDS = 2.0  # a peer call this slow is made 3 times in all
THREADS = 8
# The library alone, called from C on the same archives, when bench/inprocess has built it: what
# probe() costs beyond it is the package's own.
LIBRARY_BENCH = os.path.join(ROOT, "build", "release", "bench", "inprocess_bench")


def log(message):
    print(message, file=sys.stderr, flush=True)


def in_venv():
    """Re-runs this script in the package's virtual environment, installing it there first."""
    if package_venv.running_there():
        return
    package_venv.rerun_there(__file__, sys.argv[1:], "--no-build" not in sys.argv[1:],
                             lambda message: log(f"== {message}"))


def sources(kind, path, data):
    """What each tool is given for one call: a path, an open file object, or bytes (zipfile
    takes bytes as a BytesIO)."""
    if kind == "path":
        return (lambda: path), (lambda: path)
    if kind == "bytes":
        return (lambda: data), (lambda: io.BytesIO(data))
    raise ValueError(kind)


def time_side_by_side(mine, theirs, check_mine, check_theirs):
    """Alternates calls of the two tools, each timed alone; gives each one's times in µs, or the
    peer's failure."""
    check_mine(mine())
    try:
        check_theirs(theirs())
    except Exception as failure:  # a peer's failure is reported, not raised
        return {"ipaprobe": time_alone(mine), "peer": None,
                "peer_error": f"{type(failure).__name__}: {failure}"[:200]}
    times = {"ipaprobe": [], "peer": []}
    started = time.perf_counter()
    slow = False
    while True:
        begin = time.perf_counter_ns()
        theirs()
        times["peer"].append((time.perf_counter_ns() - begin) / 1e3)
        slow = slow or times["peer"][-1] > SLOW_SECONDS * 1e6
        # As many of the library's calls as take about as long as one of the peer's, at most 50.
        fastest = max(1.0, min(times["ipaprobe"] or [1e3]))
        batch = max(1, min(50, round(times["peer"][-1] / fastest)))
        for _ in range(batch):
            begin = time.perf_counter_ns()
            mine()
            times["ipaprobe"].append((time.perf_counter_ns() - begin) / 1e3)
        elapsed = time.perf_counter() - started
        if slow and len(times["peer"]) >= 3 and len(times["ipaprobe"]) >= 3:
            break
        if (elapsed >= MIN_SECONDS and len(times["peer"]) >= MIN_CALLS["peer"]
                and len(times["ipaprobe"]) >= MIN_CALLS["ipaprobe"]):
            break
    return {"ipaprobe": times["ipaprobe"], "peer": times["peer"], "peer_error": None}


def time_alone(call):
    times = []
    started = time.perf_counter()
    while len(times) < MIN_CALLS["ipaprobe"] or time.perf_counter() - started < MIN_SECONDS:
        begin = time.perf_counter_ns()
        call()
        times.append((time.perf_counter_ns() - begin) / 1e3)
    return times


def measure_archive(ipaprobe, archive, kind):
    path, expected = archive["path"], archive["expected"]
    data = None
    if kind == "bytes":
        with open(path, "rb") as file:
            data = file.read()

    def check_mine(result):
        if result.document != expected:
            raise SystemExit(f"python_bench: {archive['name']} ({kind}): probe() gave "
                             f"{result.document!r}, not {expected!r}")

    def check_theirs(document):
        if json.loads(document)["bundleID"] != archive["bundle_id"]:
            raise SystemExit(f"python_bench: {archive['name']} ({kind}): the peer gave "
                             f"{document!r}")

    if kind == "file object":
        with open(path, "rb") as mine_file, open(path, "rb") as their_file:
            return time_side_by_side(lambda: ipaprobe.probe(mine_file),
                                     lambda: peer_probe(their_file), check_mine, check_theirs)
    mine_source, their_source = sources(kind, path, data)
    return time_side_by_side(lambda: ipaprobe.probe(mine_source()),
                             lambda: peer_probe(their_source()), check_mine, check_theirs)


def reads_of(ipaprobe, path):
    """The reads and bytes that one call asks of a Python file object."""
    class Counting(io.FileIO):
        reads = 0
        read_bytes = 0

        def readinto(self, buffer):
            count = super().readinto(buffer)
            self.reads += 1
            self.read_bytes += count
            return count

    with Counting(path) as file:
        ipaprobe.probe(file)
        return file.reads, file.read_bytes


def throughput(call, items, threads, passes):
    """Calls per second of `threads` threads at once, each making `passes` passes over items."""
    start = threading.Barrier(threads + 1)

    def work():
        start.wait()
        for _ in range(passes):
            for item in items:
                call(item)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    begin = time.perf_counter()
    for worker in workers:
        worker.join()
    return threads * passes * len(items) / (time.perf_counter() - begin)


def measure_threads(ipaprobe, archives, small):
    """Calls per second by one thread and by THREADS at once, for probe() over the real archives
    and over single generated ones, the peer, and for scale a standard-library call that also
    releases the GIL while it works."""
    real = [archive["path"] for archive in archives if not archive["generated"]]
    blobs = [open(path, "rb").read() for path in real]
    generated = {archive["name"]: archive["path"] for archive in archives if archive["generated"]}
    block = b"x" * 65536
    cases = [("probe()", f"{len(real)} real archives, by path", ipaprobe.probe, real),
             ("probe()", f"{len(real)} real archives, from bytes", ipaprobe.probe, blobs)]
    for name in ("typical", "wide"):
        if name in generated:
            cases.append(("probe()", f"{name}, by path", ipaprobe.probe, [generated[name]]))
    cases += [("zipfile + plistlib", f"{len(real)} real archives, by path", peer_probe, real),
              ("hashlib.sha256", "64 KiB from bytes, for scale", hashlib.sha256, [block])]
    budget_seconds = 0.1 if small else 0.5
    rows = []
    for tool, what, call, items in cases:
        if not items:
            continue
        begin = time.perf_counter()
        for item in items:
            call(item)
        one_pass = time.perf_counter() - begin
        passes = max(1, round(budget_seconds / (one_pass * THREADS)))
        one = statistics.median(throughput(call, items, 1, passes * THREADS) for _ in range(3))
        many = statistics.median(throughput(call, items, THREADS, passes) for _ in range(3))
        rows.append({"tool": tool, "what": what, "us_per_call": 1e6 / one,
                     "one_thread_calls_per_s": one, "threads_calls_per_s": many,
                     "speedup": many / one})
    return rows


def library_alone(path, calls):
    """The median µs of the library's own call from C (a pread callback), or None without the
    benchmark built."""
    if not os.path.exists(LIBRARY_BENCH):
        return None
    done = subprocess.run([LIBRARY_BENCH, "--calls", str(calls), path], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.splitlines()[0])["median_us"]


def machine():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (f"{measure.cpu_model()}, {cores} cores, Linux {platform.release()}; Python "
            f"{platform.python_version()}; ipaprobe {measure.commit()}")


def median_or_none(values):
    return statistics.median(values) if values else None


def main():
    in_venv()
    import ipaprobe

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small archives, fewer calls")
    parser.add_argument("--only", nargs="+", metavar="ARCHIVE")
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()
    if args.small:
        MIN_CALLS.update(ipaprobe=20, peer=3)
        globals()["MIN_SECONDS"] = 0.1

    archives = measure.archives(args.small, args.only)
    rows = []
    for archive in archives:
        kinds = ["path", "file object", "bytes"] if archive["name"] == "typical" else ["path"]
        for kind in kinds:
            log(f"== {archive['name']} ({kind})")
            times = measure_archive(ipaprobe, archive, kind)
            mine, theirs = median_or_none(times["ipaprobe"]), median_or_none(times["peer"])
            row = {"archive": archive["name"], "generated": archive["generated"],
                   "size": archive["size"], "kind": kind, "ipaprobe_us": mine,
                   "ipaprobe_calls": len(times["ipaprobe"]), "peer_us": theirs,
                   "peer_calls": len(times["peer"] or []), "peer_error": times["peer_error"],
                   "ratio": theirs / mine if theirs else None}
            if kind == "file object":
                row["reads"], row["read_bytes"] = reads_of(ipaprobe, archive["path"])
            if kind == "path" and archive["generated"]:
                row["library_us"] = library_alone(archive["path"], 20 if args.small else 100)
            rows.append(row)
    log("== threads")
    threads = measure_threads(ipaprobe, archives, args.small)

    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    recorded_on = machine()
    lines = [
        "# probe() in Python against zipfile + plistlib", "",
        f"{when}; {recorded_on}.", "",
        "All in one interpreter (bench/python_bench.py" + (" --small" if args.small else "") +
        "). For each archive and source the two tools' calls alternate, each timed alone; "
        "medians of at least "
        f"{MIN_CALLS['ipaprobe']} calls of probe() and {MIN_CALLS['peer']} of the peer over "
        f"{MIN_SECONDS:g} s (3 for a peer call over {SLOW_SECONDS:g} s). The ratio is the "
        "peer's median over probe()'s: higher means probe() is faster. The peer is "
        "peers/python_loop.py's work: zipfile finds the manifest, plistlib decodes it and the "
        "store metadata.", "",
        "| source | probe() gets | zipfile gets |", "|---|---|---|",
        "| path | the path | the path |",
        "| file object | one open file (`open(path, 'rb')`), reused | another, reused |",
        "| bytes | the archive's bytes | `io.BytesIO` over them |", "",
        "The library alone is the same call made from C (bench/inprocess_bench, reading the file "
        "through a pread callback), where it has been built: what probe() takes beyond it is "
        "the package's.", "",
        "| archive | size | source | probe() µs | library alone µs | zipfile + plistlib µs | "
        "ratio | target |",
        "|---|---:|---|---:|---:|---:|---:|---|",
    ]
    for row in rows:
        # The targets are for the full-sized archives.
        target = None if args.small else TARGETS.get((row["archive"], row["kind"]))
        verdict = ""
        if target and row["ratio"]:
            verdict = f"≥ {target}: {'met' if row['ratio'] >= target else '**not met**'}"
        theirs = (f"{row['peer_us']:,.0f}" if row["peer_us"] else f"fails: {row['peer_error']}")
        ratio = f"{row['ratio']:,.0f}" if row["ratio"] else ""
        note = (f" ({row['reads']} reads, {row['read_bytes'] / 1024:.1f} KiB)"
                if "reads" in row else "")
        alone = f"{row['library_us']:,.1f}" if row.get("library_us") else ""
        lines.append(f"| {row['archive']} | {row['size'] / 2**20:,.1f} MiB | {row['kind']}{note} | "
                     f"{row['ipaprobe_us']:,.1f} | {alone} | {theirs} | {ratio} | {verdict} |")
    real_ratios = [row["ratio"] for row in rows if not row["generated"] and row["ratio"]]
    if real_ratios:
        mean = math.exp(statistics.fmean(math.log(ratio) for ratio in real_ratios))
        mine = [row["ipaprobe_us"] for row in rows if not row["generated"]]
        lines += ["", f"{len(real_ratios)} real archives by path: probe() {min(mine):.1f} to "
                  f"{max(mine):.1f} µs; the geometric mean of the ratios is {mean:.0f}."]
    if threads:
        lines += ["", "## Threads", "",
                  f"Calls per second of one thread making {THREADS} times the passes, then of "
                  f"{THREADS} threads at once, each over the same items (medians of 3 runs). "
                  "probe() releases the GIL while the library reads a path or bytes, and takes "
                  "it back for the result; zipfile + plistlib holds it throughout. How far "
                  "threads gain depends on how long each call spends without the GIL against "
                  "what handing the GIL from thread to thread costs on the machine: "
                  "hashlib.sha256, which releases it too, shows that cost for a call of "
                  "known length.", "",
                  f"| tool | over | µs per call | 1 thread calls/s | {THREADS} threads calls/s "
                  "| speed-up |", "|---|---|---:|---:|---:|---:|"]
        for row in threads:
            lines.append(f"| {row['tool']} | {row['what']} | {row['us_per_call']:,.1f} | "
                         f"{row['one_thread_calls_per_s']:,.0f} | "
                         f"{row['threads_calls_per_s']:,.0f} | {row['speedup']:.1f}× |")
    report = "\n".join(lines) + "\n"
    out_dir = os.path.join(BENCH, ".cache", "small-python-results") if args.small else BENCH
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "python-results.md"), "w") as handle:
        handle.write(report)
    with open(os.path.join(out_dir, "python-results.json"), "w") as handle:
        json.dump({"when": when, "machine": recorded_on, "archives": rows, "threads": threads},
                  handle, indent=1)
        handle.write("\n")
    print(report)


if __name__ == "__main__":
    main()
