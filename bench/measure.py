"""What the benchmarks share: the archives and the documents they must give, the process floor,
the memory that a command touches as /usr/bin/time -v reports it, and the machine and commit a
run is recorded with. Standard library only."""

import json
import os
import re
import statistics
import subprocess

import generate

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
REAL_ARCHIVES = os.path.join(ROOT, "tests", "data", "ipa")


def cpu_model():
    """The processor's model name, as /proc/cpuinfo gives it."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return next(line.split(":", 1)[1].strip() for line in cpuinfo
                        if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown CPU"


def commit():
    """The checkout's commit, abbreviated."""
    return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                          text=True).stdout.strip() or "unknown"


def archives(small, only):
    """The generated archives, then the real ones of the test data that must be read, each with
    the document ipaprobe must print for it; only those named in only, when it is given."""
    found = []
    out_dir = os.path.join(BENCH, ".cache", "archives-small" if small else "archives")
    for name, path, sidecar in generate.generate(out_dir, small):
        found.append({"name": name, "path": path, "generated": True, "size": sidecar["size"],
                      "bundle_id": sidecar["bundle_id"], "expected": sidecar["expected"]})
    with open(os.path.join(REAL_ARCHIVES, "expected.json")) as handle:
        expected = json.load(handle)
    for relative, document in sorted(expected.items()):
        if document == "FAIL":
            continue
        path = os.path.join(REAL_ARCHIVES, relative[len("ipa/"):])
        found.append({"name": relative[len("ipa/"):], "path": path, "generated": False,
                      "size": os.path.getsize(path),
                      "bundle_id": json.loads(document)["bundleID"], "expected": document + "\n"})
    if only:
        found = [archive for archive in found if archive["name"] in only]
    return found

# The cheapest process this machine can start: a C program that returns at once, linked
# statically so that no dynamic loader runs. A command can be no faster than this.
FLOOR_SOURCE = "int main(void) { return 0; }\n"


def build_floor(cache_dir):
    """Compiles the empty program with gcc -O2 -static into cache_dir; gives its path."""
    os.makedirs(cache_dir, exist_ok=True)
    source = os.path.join(cache_dir, "empty.c")
    binary = os.path.join(cache_dir, "empty-static")
    with open(source, "w") as handle:
        handle.write(FLOOR_SOURCE)
    subprocess.run(["gcc", "-O2", "-static", "-o", binary, source], check=True)
    completed = subprocess.run([binary], capture_output=True)
    if completed.returncode != 0 or completed.stdout or completed.stderr:
        raise RuntimeError(f"{binary} did not exit 0 silently")
    return binary


def parse_time_report(report):
    """Peak RSS in KiB and minor page faults from a /usr/bin/time -v report (None if absent).
    For a shell pipeline the faults are those of every process, the RSS that of the largest."""
    def number(label):
        match = re.search(label + r": (\d+)", report)
        return int(match.group(1)) if match else None
    return {"rss_kib": number(r"Maximum resident set size \(kbytes\)"),
            "minor_faults": number(r"Minor \(reclaiming a frame\) page faults")}


def memory(argv, time_file, runs, cwd=None):
    """Runs argv `runs` times under /usr/bin/time -v; gives the medians of peak RSS and minor
    faults. The caller has already checked the command's output."""
    samples = []
    for _ in range(runs):
        subprocess.run(["/usr/bin/time", "-v", "-o", time_file] + argv, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(time_file) as handle:
            samples.append(parse_time_report(handle.read()))
    result = {}
    for key in ("rss_kib", "minor_faults"):
        values = [sample[key] for sample in samples if sample[key] is not None]
        result[key] = int(statistics.median(values)) if values else None
    return result
