#!/usr/bin/env python3
"""The batch runner on Dask against the zipfile + plistlib script run the same way, over HTTP.

Three sets of archives are served from 127.0.0.1 by python/tests/range_server.py (forked
processes, Range honoured, requests and bytes counted): copies of the real archives of the test
data that read, of the benchmark's typical archive and of its wide one (bench/generate.py).
On local clusters of 1, 2 and 4 worker processes (one thread each) it times
ipaprobe.batch.run() with probe_partition, which reads each archive by range, against the same
run() with a partition function that does what scripts do: fetch the archive whole, then
zipfile finds the manifest and plistlib decodes it and the store metadata. Every record is
checked. It reports archives per second, requests and bytes fetched per archive, and where an
archive's time goes on the workers (from timings taken inside the tasks), and how the batch size
bounds what scheduling costs. Writes dask-results.md and dask-results.json beside itself.

    bench/dask_bench.py                          # everything: some 8 minutes
    bench/dask_bench.py --sets typical --workers 1 4
    bench/dask_bench.py --quick                  # fewer archives: a check, not a measurement

It runs itself in build/python/venv, with the package installed there from ./python as
scripts/test-python does (--no-setup uses what is installed).
"""

import argparse
import io
import json
import os
import platform
import plistlib
import re
import subprocess
import sys
import time
import urllib.request
import zipfile

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
import package_venv  # noqa: E402

CACHE = os.path.join(BENCH, ".cache", "dask")
SETS = ("corpus", "typical", "wide")
WORKERS = (1, 2, 4)
# Archives per timed run: enough for some seconds of work at each set's pace.
RUNNER_COUNTS = {"corpus": 6000, "typical": 4000, "wide": 600}
SCRIPT_COUNTS = {"corpus": 1500, "typical": 200, "wide": 12}
SERVER_PROCESSES = 6
# Timed runs of each tool on each set; the best is reported (the machine is shared), all kept.
ROUNDS = 3
MANIFEST = re.compile(r"^Payload/[^/]+\.app/Info\.plist$")


def log(message):
    print(message, file=sys.stderr, flush=True)


def ensure_venv(args):
    """Re-runs this script in the package's virtual environment, installed from ./python."""
    if package_venv.running_there():
        return
    if not args.no_setup:
        subprocess.run([os.path.join(ROOT, "scripts", "setup"), "test"], check=True)
    package_venv.rerun_there(__file__, sys.argv[1:], not args.no_setup,
                             lambda message: log(f"dask_bench: {message}"))


def archive_sets():
    """Each set's archives: (name, path, expected document) of each distinct archive."""
    import generate

    out_dir = os.path.join(BENCH, ".cache", "archives")
    generated = {name: (path, sidecar["expected"])
                 for name, path, sidecar in generate.generate(out_dir, False, ["typical", "wide"])}
    real_dir = os.path.join(ROOT, "tests", "data", "ipa")
    with open(os.path.join(real_dir, "expected.json")) as handle:
        expected = json.load(handle)
    corpus = [(relative, os.path.join(real_dir, relative[len("ipa/"):]), line + "\n")
              for relative, line in sorted(expected.items()) if line != "FAIL"]
    return {"corpus": corpus,
            "typical": [("typical", *generated["typical"])],
            "wide": [("wide", *generated["wide"])]}


def link_copies(set_name, distinct, count):
    """count hard links under CACHE/set_name, cycling through the distinct archives; each
    location with its expected document."""
    folder = os.path.join(CACHE, set_name)
    os.makedirs(folder, exist_ok=True)
    copies = []
    for index in range(count):
        name, path, document = distinct[index % len(distinct)]
        copy = os.path.join(folder, f"{index:05d}-{os.path.basename(path)}")
        if not os.path.exists(copy):
            try:
                os.link(path, copy)
            except OSError:
                import shutil
                shutil.copy(path, copy)
        copies.append((copy, document))
    return copies


def script_partition(locations):
    """What such scripts do, for each archive: fetch it whole, then zipfile and plistlib."""
    records = []
    for location in locations:
        with urllib.request.urlopen(location) as response:
            data = response.read()
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            name = next(name for name in archive.namelist() if MANIFEST.match(name))
            info = plistlib.loads(archive.read(name))
            item_id = ""
            if "iTunesMetadata.plist" in archive.NameToInfo:
                item_id = str(plistlib.loads(archive.read("iTunesMetadata.plist"))
                              .get("itemId", ""))
        records.append({"location": location, "appStoreID": item_id,
                        "build": info["CFBundleVersion"],
                        "bundleID": info["CFBundleIdentifier"],
                        "minimumOS": info.get("MinimumOSVersion", ""),
                        "name": info.get("CFBundleDisplayName", info.get("CFBundleName", ""))})
    return records


def timed_partition(locations):
    """probe_partition()'s work with each step timed: the size request (open), the range reads
    (fetch), the library between them (probe less fetch), and the task's whole time."""
    import ipaprobe
    from ipaprobe.remote import open_location

    began = time.perf_counter()
    records = []
    for location in locations:
        start = time.perf_counter()
        source = open_location(location)
        opened = time.perf_counter()
        result = ipaprobe.probe(source)
        probed = time.perf_counter()
        records.append({"location": location, "bundleID": result.bundle_id,
                        "timing": [opened - start, source.fetch_seconds,
                                   probed - opened - source.fetch_seconds]})
    records[0]["task_seconds"] = time.perf_counter() - began
    return records


class Sink:
    """run()'s output, kept as it comes and checked once the run's time is taken."""

    def __init__(self):
        self.chunks = []

    def write(self, text):
        self.chunks.append(text)
        return len(text)

    def flush(self):
        pass

    def check(self, expected, whole_document):
        """The number of lines, the first few wrong records, and any timings they carry."""
        lines, wrong, timings, task_seconds = 0, [], [], 0.0
        for line in "".join(self.chunks).splitlines():
            record = json.loads(line)
            lines += 1
            if "timing" in record:
                timings.append(record.pop("timing"))
                task_seconds += record.pop("task_seconds", 0.0)
            values = expected[record.pop("location")]
            ok = record == values if whole_document else record["bundleID"] == values["bundleID"]
            if not ok and len(wrong) < 5:
                wrong.append((record, values))
        return lines, wrong, timings, task_seconds


def timed_run(client, server, copies, function, batch_size, whole_document=True):
    from ipaprobe import batch

    documents = {}
    expected = {server.url(path): documents.setdefault(document, json.loads(document))
                for path, document in copies}
    sink = Sink()
    requests, sent = server.counts.requests, server.counts.bytes
    server_cpu = server.cpu_seconds()
    began = time.perf_counter()
    batch.run(list(expected), client, sink, batch_size=batch_size, function=function)
    seconds = time.perf_counter() - began
    server_cpu = server.cpu_seconds() - server_cpu
    lines, wrong, timings, task_seconds = sink.check(expected, whole_document)
    if lines != len(copies) or wrong:
        sys.exit(f"dask_bench: wrong output: {lines} lines of {len(copies)}, {wrong}")
    return {"archives": len(copies), "seconds": seconds,
            "per_second": len(copies) / seconds,
            "requests_per_archive": (server.counts.requests - requests) / len(copies),
            "bytes_per_archive": (server.counts.bytes - sent) / len(copies),
            "server_cpu_us_per_request": server_cpu * 1e6 / max(1, server.counts.requests
                                                                 - requests),
            "timings": timings, "task_seconds": task_seconds}


def breakdown(result, workers):
    """Microseconds per archive on one worker: the size request, the range reads, the library,
    the rest of the task, and what is left of the workers' time (scheduling, moving tasks and
    results, the client)."""
    timings = result["timings"]
    count = len(timings)
    opened, fetched, library = (sum(t[i] for t in timings) / count for i in range(3))
    task = result["task_seconds"] / count
    worker_time = result["seconds"] * workers / count
    return {"server_cpu_us_per_request": result["server_cpu_us_per_request"],
            "open_us": opened * 1e6, "fetch_us": fetched * 1e6, "library_us": library * 1e6,
            "task_rest_us": (task - opened - fetched - library) * 1e6,
            "outside_tasks_us": (worker_time - task) * 1e6, "worker_us": worker_time * 1e6}


def machine():
    import dask
    import distributed
    import measure

    return {"cpu": measure.cpu_model(), "cores": len(os.sched_getaffinity(0)), "system": platform.platform(),
            "python": platform.python_version(), "dask": dask.__version__,
            "distributed": distributed.__version__, "commit": measure.commit(),
            "load_average": os.getloadavg(), "date": time.strftime("%Y-%m-%d")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", nargs="+", choices=SETS, default=list(SETS))
    parser.add_argument("--workers", nargs="+", type=int, default=list(WORKERS))
    parser.add_argument("--batch-size", type=int, default=None,
                        help="archives per task (default: the runner's)")
    parser.add_argument("--quick", action="store_true", help="a tenth of the archives")
    parser.add_argument("--no-setup", action="store_true", help="use the installed package")
    parser.add_argument("--out", default=BENCH, help="where the results go (default: bench/)")
    args = parser.parse_args()
    ensure_venv(args)

    sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
    from range_server import RangeServer

    scale = 0.1 if args.quick else 1.0
    distinct = archive_sets()
    copies = {}
    for name in args.sets:
        count = max(RUNNER_COUNTS[name], SCRIPT_COUNTS[name])
        copies[name] = link_copies(name, distinct[name], max(1, int(count * scale)))

    # Forked before any thread of Dask's starts.
    with RangeServer(CACHE, processes=SERVER_PROCESSES) as server:
        results = measure_all(args, server, copies, scale)
    results["machine"] = machine()
    write_results(args.out, results)


def batch_size_for(count, workers, default):
    """The runner's batch size, or less where a run has too few archives to give every worker
    eight tasks: with fewer, the last tasks leave workers idle (wide, at 40 ms an archive)."""
    return max(1, min(default, count // (8 * workers)))


def measure_all(args, server, copies, scale):
    from distributed import Client, LocalCluster
    from ipaprobe import batch

    default = args.batch_size or batch.DEFAULT_BATCH_SIZE
    results = {"runs": [], "breakdown": [], "batch_sizes": [], "batch_size": default,
               "rounds": ROUNDS}
    for workers in args.workers:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            for name in args.sets:
                runner = copies[name][:max(1, int(RUNNER_COUNTS[name] * scale))]
                script = copies[name][:max(1, int(SCRIPT_COUNTS[name] * scale))]
                # Warm: every worker has imported the package and holds its connections.
                timed_run(client, server, runner[:8 * workers], batch.probe_partition, 1)
                timed_run(client, server, script[:workers], script_partition, 1, False)
                tools = [("ipaprobe", batch.probe_partition, runner, True),
                         ("script", script_partition, script, False)]
                rounds = {tool: [] for tool, *_ in tools}
                for _ in range(ROUNDS):  # interleaved, so that a burst of load falls on both
                    for tool, function, chosen, whole in tools:
                        size = batch_size_for(len(chosen), workers, default)
                        result = timed_run(client, server, chosen, function, size, whole)
                        del result["timings"]
                        rounds[tool].append({"batch_size": size, **result})
                for tool, *_ in tools:
                    best = max(rounds[tool], key=lambda r: r["per_second"])
                    results["runs"].append({"set": name, "workers": workers, "tool": tool,
                                            **best, "every_round": [
                                                r["per_second"] for r in rounds[tool]]})
                    log(f"dask_bench: {name:8} {workers} workers {tool:9}"
                        f" {best['per_second']:9,.1f} archives/s"
                        f" {best['requests_per_archive']:6.1f} requests"
                        f" {best['bytes_per_archive'] / 1024:10,.1f} KiB per archive")
                size = batch_size_for(len(runner), workers, default)
                timed = timed_run(client, server, runner, timed_partition, size, False)
                results["breakdown"].append({"set": name, "workers": workers,
                                             "batch_size": size, **breakdown(timed, workers)})
            if workers == 2 and "corpus" in args.sets:
                for size in (1, 10, 100, 1000):
                    count = max(1, int(min(RUNNER_COUNTS["corpus"], 300 * size) * scale))
                    chosen = copies["corpus"][:count]
                    result = timed_run(client, server, chosen, batch.probe_partition, size)
                    del result["timings"]
                    results["batch_sizes"].append({"batch_size": size, **result})
                    log(f"dask_bench: batches of {size:5}: {result['per_second']:9,.1f}"
                        " archives/s")
    return results


def figure(value, digits=0):
    return f"{value:,.{digits}f}"


def write_results(out_dir, results):
    runs = {(r["set"], r["workers"], r["tool"]): r for r in results["runs"]}
    sets = [s for s in SETS if any(r["set"] == s for r in results["runs"])]
    workers = sorted({r["workers"] for r in results["runs"]})
    m = results["machine"]
    lines = [
        "# The batch runner on Dask against the zipfile + plistlib script, over HTTP", "",
        f"{m['date']}, {m['cores']}-core {m['cpu']} VM, {m['system']}, Python {m['python']},"
        f" Dask {m['dask']}, distributed {m['distributed']}, commit {m['commit']}; load average"
        f" {', '.join(f'{x:.1f}' for x in m['load_average'])} at the end (the machine is shared"
        " with other work). Written by `bench/dask_bench.py`.", "",
        "Local clusters of 1, 2 and 4 worker processes, one thread each; the archives served"
        f" from 127.0.0.1 by {SERVER_PROCESSES} server processes. `ipaprobe`:"
        " `ipaprobe.batch.run()` with `probe_partition`, range reads,"
        f" {results['batch_size']} archives a task (fewer where a run has too few archives to"
        " give each worker eight tasks: wide). `script`: the same `run()` with a partition"
        " function that fetches each archive whole (`urllib`) and reads it with `zipfile` and"
        " `plistlib`. Every record checked (the runner's five values exactly, the script's bundle"
        f" identifier). Each figure is the best of {results['rounds']} rounds, the two tools'"
        " runs interleaved; every round is listed at the end.", "",
        "## Archives per second", "",
        "| set | tool | " + " | ".join(f"{w} worker{'s' if w > 1 else ''}" for w in workers)
        + " | requests per archive | bytes per archive |",
        "|---|---|" + "---:|" * len(workers) + "---:|---:|",
    ]
    for name in sets:
        for tool in ("ipaprobe", "script"):
            cells = [figure(runs[(name, w, tool)]["per_second"], 1) if (name, w, tool) in runs
                     else "" for w in workers]
            any_run = next(runs[(name, w, tool)] for w in workers if (name, w, tool) in runs)
            lines.append(f"| {name} | {tool} | " + " | ".join(cells)
                         + f" | {any_run['requests_per_archive']:.1f}"
                         f" | {figure(any_run['bytes_per_archive'])} |")
    lines += ["", "## Ratios", "",
              "| set | " + " | ".join(f"ipaprobe over script, {w} worker{'s' if w > 1 else ''}"
                                      for w in workers)
              + " | ipaprobe, 4 workers over 1 | script, 4 workers over 1 |",
              "|---|" + "---:|" * (len(workers) + 2)]
    for name in sets:
        cells = []
        for w in workers:
            a, b = runs.get((name, w, "ipaprobe")), runs.get((name, w, "script"))
            cells.append(f"{a['per_second'] / b['per_second']:.1f}×" if a and b else "")
        for tool in ("ipaprobe", "script"):
            one, four = runs.get((name, 1, tool)), runs.get((name, 4, tool))
            cells.append(f"{four['per_second'] / one['per_second']:.2f}×" if one and four else "")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "## Where an archive's time goes", "",
              "Microseconds per archive on one worker, from timings inside the tasks (the same"
              " work as `probe_partition`, each step timed): the request for the size, the"
              " library's range reads, the library between them, the rest of the task, and what"
              " is left of the workers' time (wall time × workers / archives), spent outside"
              " tasks: scheduling, moving tasks and results, the client's writing. Last, the"
              " CPU time the server's processes spent for each request.", "",
              "| set | workers | size request | range reads | library | rest of task |"
              " outside tasks | all | the server's CPU a request |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for b in results["breakdown"]:
        lines.append(f"| {b['set']} | {b['workers']} | {figure(b['open_us'])} |"
                     f" {figure(b['fetch_us'])} | {figure(b['library_us'])} |"
                     f" {figure(b['task_rest_us'])} | {figure(b['outside_tasks_us'])} |"
                     f" {figure(b['worker_us'])} | {figure(b['server_cpu_us_per_request'])} |")
    if results["batch_sizes"]:
        lines += ["", "## Batch size", "",
                  "The corpus set on 2 workers, archives per second by archives per task:", "",
                  "| archives per task | " + " | ".join(str(r["batch_size"])
                                                     for r in results["batch_sizes"]) + " |",
                  "|---|" + "---:|" * len(results["batch_sizes"]),
                  "| archives per second | " + " | ".join(figure(r["per_second"], 1)
                                                        for r in results["batch_sizes"]) + " |"]
    lines += ["", "## Every round", "",
              "| set | workers | tool | archives | archives a task | archives per second |",
              "|---|---:|---|---:|---:|---|"]
    for r in results["runs"]:
        lines.append(f"| {r['set']} | {r['workers']} | {r['tool']} | {figure(r['archives'])} |"
                     f" {r['batch_size']} | "
                     + ", ".join(figure(x, 1) for x in r["every_round"]) + " |")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "dask-results.md"), "w") as handle:
        handle.write("\n".join(lines) + "\n")
    with open(os.path.join(out_dir, "dask-results.json"), "w") as handle:
        json.dump(results, handle, indent=1)
        handle.write("\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
