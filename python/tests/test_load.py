"""Many threads at once, and many calls in one process: every result right, memory flat."""

import gc
import io
import os
import threading
import tracemalloc

import ipaprobe
from support import EXAMPLES, real_archives


def test_sixteen_threads_at_once_get_every_result_right():
    cases = [(path, path.read_bytes(), line) for path, line in real_archives()]
    start = threading.Barrier(16)
    wrong = []

    def work(index):
        start.wait()
        for round_ in range(3):
            for path, data, line in cases:
                source = (path, data, io.BytesIO(data))[(index + round_) % 3]
                try:
                    got = ipaprobe.probe(source).document
                except ipaprobe.IpaprobeError:
                    got = None
                if got != line:
                    wrong.append((index, path, got))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_stays_flat_over_100000_calls():
    """Each round reads from bytes with extra keys, from a file object, a refusal and a path: a
    leak of one object or one library result a call shows in the traced heap or in RSS."""
    hello = EXAMPLES / "Hello.ipa"
    data = hello.read_bytes()
    refused = (EXAMPLES / "Mismatched.ipa").read_bytes()
    keys = ("CFBundleShortVersionString", "Missing")

    def round_():
        assert ipaprobe.probe(data, keys=keys).extra["CFBundleShortVersionString"] == "1.4"
        assert ipaprobe.probe(io.BytesIO(data)).build == "42"
        try:
            ipaprobe.probe(refused)
        except ipaprobe.IpaprobeError:
            pass
        assert ipaprobe.probe(hello).name == "Hello World"

    files = len(os.listdir("/proc/self/fd"))
    tracemalloc.start()
    try:
        for _ in range(2_500):  # warm up: caches, free lists, the allocator's arenas
            round_()
        gc.collect()
        traced, rss = tracemalloc.get_traced_memory()[0], resident_bytes()
        for _ in range(22_500):
            round_()
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        rss_growth = resident_bytes() - rss
    finally:
        tracemalloc.stop()
    assert traced_growth < 64 * 1024, traced_growth
    assert rss_growth < 2 * 1024 * 1024, rss_growth
    assert len(os.listdir("/proc/self/fd")) == files
