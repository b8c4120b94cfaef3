"""The batch runner on a local Dask cluster of two worker processes, over some 2,000 archives
(the real ones and generated ones, copied many times, and hostile ones): every location once in
the output, with what the command gives for its archive, from paths, over HTTP, with a worker
killed part-way, and as Dask bag and dataframe partitions."""

import io
import json
import os
import plistlib
import random
import shutil
import signal
import subprocess
import sys
import zipfile
from collections import Counter
from pathlib import Path

import pytest

import ipaprobe
from ipaprobe import batch
from range_server import RangeServer
from support import EXAMPLES, REPOSITORY, make_ipa, manifest, plist_bytes, real_archives

distributed = pytest.importorskip("distributed")

COMMAND = Path(os.environ.get("IPAPROBE_BIN", REPOSITORY / "build" / "release" / "src" /
                              "ipaprobe"))
COPIES = 11


def generated_archives(folder, count=150):
    """Archives of every form with values that escape, some refused, some cut short."""
    rng = random.Random(25)
    names = ["App", "Ünïcødé 名前", "a <b> & \"c\"", "emoji 🚀", "line\u2028sep", ""]
    paths = []
    for index in range(count):
        values = {"CFBundleIdentifier": f"com.example.{rng.choice(['a', 'b-c', 'd_e'])}{index}",
                  "CFBundleVersion": str(rng.randrange(1, 10_000)),
                  "CFBundleName": rng.choice(names),
                  "MinimumOSVersion": rng.choice(["12.0", "17.4", None, 16])}
        if rng.random() < 0.5:
            values["CFBundleDisplayName"] = rng.choice(names)
        fmt = rng.choice([plistlib.FMT_BINARY, plistlib.FMT_XML])
        entries = [("Payload/App.app/Info.plist", plist_bytes(manifest(**values), fmt))]
        if rng.random() < 0.5:
            same = rng.random() < 0.9
            store = {"itemId": rng.choice([rng.randrange(1, 2**40), "id12", 3.5]),
                     "softwareVersionBundleId": values["CFBundleIdentifier"] if same else "x"}
            entries.append(("iTunesMetadata.plist", plist_bytes(store, fmt)))
        rng.shuffle(entries)
        data = make_ipa(entries, rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))
        if rng.random() < 0.1:
            data = data[:rng.randrange(len(data))]
        path = folder / f"generated-{index:03d}.ipa"
        path.write_bytes(data)
        paths.append(path)
    return paths


def hostile_archives(folder):
    """The archives that fuzz/measure-memory runs the tool on, and the fuzzers' kept findings."""
    subprocess.run([sys.executable, str(REPOSITORY / "fuzz" / "hostile_cases.py"), str(folder)],
                   check=True, capture_output=True, timeout=120)
    findings = sorted(p for p in (REPOSITORY / "fuzz" / "regressions" / "pipeline").iterdir()
                      if not p.name.startswith("."))
    for finding in findings:
        shutil.copy(finding, folder / finding.name)
    return sorted(folder.glob("*.ipa")) + [folder / f.name for f in findings]


def expected_values(path):
    """What the command prints for the archive, as a record without its location."""
    done = subprocess.run([str(COMMAND), str(path)], capture_output=True, timeout=60)
    if done.returncode == 0:
        return json.loads(done.stdout)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", b"Invalid IPA metadata\n")
    # The command says no more than that; the reason is the library's, as probe() gives it.
    with pytest.raises(ipaprobe.IpaprobeError) as refusal:
        ipaprobe.probe(path)
    return {"reason": refusal.value.reason}


class Inputs:
    """Archive paths under one folder, each with the record the runner must give for it."""

    def __init__(self, root):
        self.root = root
        self.expected = {}  # path -> record without its location

    def add(self, path, values):
        self.expected[path] = values

    def records(self, location_of):
        return {location_of(path): {"location": location_of(path), **values}
                for path, values in self.expected.items()}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    if not COMMAND.exists():
        pytest.skip(f"the command is the oracle and is not built: {COMMAND}")
    root = tmp_path_factory.mktemp("archives")
    distinct = root / "distinct"
    (distinct / "hostile").mkdir(parents=True)
    copied = [path for path, _ in real_archives()] + generated_archives(distinct)
    hostile = hostile_archives(distinct / "hostile")
    made = Inputs(root)
    (root / "copies").mkdir()
    for original in copied:
        values = expected_values(original)
        for copy in range(COPIES):
            path = root / "copies" / f"{copy:02d}-{original.name}"
            try:
                os.link(original, path)
            except OSError:
                shutil.copy(original, path)
            made.add(path, values)
    for path in hostile:
        made.add(path, expected_values(path))
    assert len(made.expected) >= 2_000
    return made


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def server(inputs):
    with RangeServer(inputs.root) as server:
        yield server


def run(client, locations, **options):
    out = io.StringIO()
    written = batch.run(locations, client, out, **options)
    lines = out.getvalue().splitlines()
    assert written == len(lines)
    return [json.loads(line) for line in lines]


def by_location(records):
    """The records keyed by location, after checking that each location came once."""
    records = list(records)
    counts = Counter(record["location"] for record in records)
    assert [location for location, count in counts.items() if count > 1] == []
    return {record["location"]: record for record in records}


def worker_pids(client):
    return client.run(os.getpid)


def test_every_path_once_with_the_commands_result(client, inputs):
    pids = worker_pids(client)
    expected = inputs.records(str)
    missing = str(inputs.root / "no-such.ipa")
    hello = f"file://{EXAMPLES / 'Hello.ipa'}"
    locations = list(expected) + [missing, str(inputs.root), "nosuch://x.ipa", hello]
    random.Random(1).shuffle(locations)

    got = by_location(run(client, locations, batch_size=50))

    assert got.keys() == set(locations)
    assert {location: got[location] for location in expected} == expected
    assert got[missing]["detail"].startswith("FileNotFoundError:")
    assert got[str(inputs.root)]["detail"].startswith("IsADirectoryError:")
    for location in (missing, str(inputs.root), "nosuch://x.ipa"):
        assert got[location]["reason"] == ipaprobe.OPEN_FAILED
    assert got[hello]["bundleID"] == "com.example.hello"
    # No archive took a worker down.
    assert worker_pids(client) == pids


def test_over_http_each_archive_costs_a_few_kilobytes(client, inputs, server):
    server.counts.reset()
    expected = inputs.records(server.url)
    missing = server.url(inputs.root / "no-such.ipa")

    got = by_location(run(client, list(expected) + [missing]))

    assert {location: got[location] for location in expected} == expected
    assert got[missing]["reason"] == ipaprobe.OPEN_FAILED
    per_archive = {}
    for path in inputs.expected:
        requests, sent = server.counts.by_path["/" + path.relative_to(inputs.root).as_posix()]
        per_archive.setdefault(path.name.split("-", 1)[-1], set()).add((requests, sent))
    # Every copy of an archive cost the same: one request for its size, then one for each of the
    # library's reads.
    assert all(len(costs) == 1 for costs in per_archive.values()), per_archive
    real = [next(iter(per_archive[path.name])) for path, _ in real_archives()]
    assert max(requests for requests, _ in real) <= 5
    assert max(sent for _, sent in real) <= 24 * 1024
    assert sum(sent for _, sent in real) / len(real) <= 8 * 1024


class KillingWriter(io.StringIO):
    """Output that kills one of the cluster's workers once some lines have been written."""

    def __init__(self, client, after_lines):
        super().__init__()
        self.client = client
        self.after_lines = after_lines
        self.killed = None
        self.lines_then = None
        self.lines = 0

    def write(self, text):
        written = super().write(text)
        self.lines += text.count("\n")
        if self.killed is None and self.lines >= self.after_lines:
            _, pid = sorted(worker_pids(self.client).items())[0]
            os.kill(pid, signal.SIGKILL)
            self.killed, self.lines_then = pid, self.lines
        return written


def test_a_worker_killed_part_way_leaves_every_location_once(client, inputs, server):
    expected = inputs.records(server.url)
    out = KillingWriter(client, after_lines=len(expected) // 4)

    batch.run(list(expected), client, out, batch_size=10)

    assert out.killed is not None and out.lines_then < len(expected)
    got = by_location(json.loads(line) for line in out.getvalue().splitlines())
    assert got == expected
    client.wait_for_workers(2, timeout=60)
    assert out.killed not in worker_pids(client).values()


def test_a_task_that_fails_is_run_again_for_each_location_alone(client, inputs):
    locations = sorted(map(str, inputs.expected))[:40]
    poison = locations[13]

    def fails_with_poison(batch_of_locations):
        if poison in batch_of_locations:
            raise RuntimeError("this task cannot run")
        return batch.probe_partition(batch_of_locations)

    got = by_location(run(client, locations, batch_size=10, function=fails_with_poison))

    assert got.pop(poison) == {"location": poison, "reason": batch.TASK_FAILED,
                               "detail": "RuntimeError: this task cannot run"}
    assert got == {location: record for location, record in inputs.records(str).items()
                   if location in locations and location != poison}


def test_bag_and_dataframe_partitions(client, inputs):
    import dask.bag
    import dask.dataframe
    import pandas

    expected = inputs.records(str)
    locations = sorted(expected)[::10]

    bag = dask.bag.from_sequence(locations, partition_size=25)
    records = bag.map_partitions(batch.probe_partition).compute()
    assert records == [expected[location] for location in locations]

    frame = pandas.DataFrame({"location": locations, "size": range(len(locations))})
    results = dask.dataframe.from_pandas(frame, npartitions=4).map_partitions(
        batch.probe_dataframe_partition, meta=batch.DATAFRAME_META).compute()
    assert list(results.columns) == list(batch.COLUMNS)
    assert results.index.equals(frame.index)
    rows = results.to_dict("records")
    assert [{key: value for key, value in row.items() if isinstance(value, str)}
            for row in rows] == [expected[location] for location in locations]


@pytest.mark.parametrize("listed_in", ["standard input", "a file"])
def test_the_command_writes_only_result_lines_on_its_standard_output(inputs, tmp_path,
                                                                      listed_in):
    expected = inputs.records(str)
    locations = sorted(expected)[:120]
    listed = "".join(f"{location}\n" for location in locations[:-1]) + "\n  \n"
    listed += f"{locations[-1]}\r\n"  # a list written on Windows
    if listed_in == "a file":
        (tmp_path / "list").write_bytes(listed.encode())
        arguments, given = [str(tmp_path / "list")], None
    else:
        arguments, given = ["-"], listed.encode()

    done = subprocess.run([sys.executable, "-m", "ipaprobe.batch", "--workers", "2",
                           "--batch-size", "7", "--progress", "0.01", *arguments],
                          input=given, capture_output=True, timeout=120)

    assert done.returncode == 0, done.stderr.decode()
    got = by_location(json.loads(line) for line in done.stdout.decode("ascii").splitlines())
    assert got == {location: expected[location] for location in locations}
    progress = [line for line in done.stderr.decode().splitlines()
                if line.startswith("ipaprobe.batch: ")]
    assert progress and progress[-1].startswith("ipaprobe.batch: 120 of 120 archives (100%)")
    if listed_in == "a file":
        # A file is counted before the run, so that every line knows the total.
        assert all(" of 120 archives" in line for line in progress), progress


def test_the_command_refuses_a_list_it_cannot_read(tmp_path):
    for listed in [tmp_path, tmp_path / "missing"]:
        done = subprocess.run([sys.executable, "-m", "ipaprobe.batch", str(listed)],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (2, ""), done.stderr
        assert f"cannot read {listed}: " in done.stderr
