"""python3 -m ipaprobe.batch [--scheduler ADDRESS] [--workers N] [--threads T] [--batch-size K]
                            [--progress SECONDS] LIST

Probes every archive that LIST names, one location a line ("-": standard input), on a Dask
cluster, and writes one JSON line for each to standard output, in the order they complete: its
location and the five values under the command's keys, or its location and the reason it gave
none. A location is a path on a file system the workers share, an http(s) URL, or any URL that
fsspec opens (s3://, gs://, ... where their packages are installed); each is read with the range
reads the library asks for, a few kilobytes whatever the archive's size.

The same work as a Dask building block: probe_partition() maps a list of locations (a bag's
partition) to their records, probe_dataframe_partition() a dataframe's partition to a frame of
them.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import signal
import sys
import time
from typing import (Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, TextIO,
                    Tuple)

from . import _VALUE_FIELDS, OPEN_FAILED, READ_FAILED, IpaprobeError, _values, probe
from .remote import is_url, open_location, redact

__all__ = ["probe_location", "probe_partition", "probe_dataframe_partition", "run", "main",
           "Progress", "RunAborted",
           "VALUE_KEYS", "COLUMNS", "DATAFRAME_META", "TASK_FAILED"]

#: The five values' keys, as the ipaprobe command's document names them.
VALUE_KEYS = tuple(_VALUE_FIELDS)

#: The reason of a location whose task failed each time it ran, even alone: the worker running
#: it died (Dask's KilledWorker), or the task raised. Nothing was learnt about the archive.
TASK_FAILED = "TASK_FAILED"

#: Every key a record may have, in the order lines give them.
COLUMNS = ("location",) + VALUE_KEYS + ("reason", "detail")

#: meta for dask.dataframe's map_partitions(probe_dataframe_partition, meta=DATAFRAME_META).
DATAFRAME_META = dict.fromkeys(COLUMNS, "object")

#: Archives per task: at a few milliseconds an archive over HTTP, a task of 100 lasts long enough
#: that scheduling it is a small part of its time, and short enough to spread a run's tail.
DEFAULT_BATCH_SIZE = 100

#: Tasks in flight for each worker thread: enough that a worker never waits for the client to
#: hand it the next one, few enough that the client holds little.
TASKS_PER_THREAD = 4

#: Seconds between two looks at how many worker threads the cluster has, which sets how many
#: tasks are in flight: workers may join or leave during a run.
THREADS_SECONDS = 5.0

#: The most characters of an exception's message kept in a record's detail.
DETAIL_CHARACTERS = 500

Record = Dict[str, str]


def _failure(location: str, reason: str, error: BaseException) -> Record:
    message = redact(str(error))
    if len(message) > DETAIL_CHARACTERS:
        message = message[:DETAIL_CHARACTERS] + "..."
    return {"location": location, "reason": reason,
            "detail": f"{type(error).__name__}: {message}" if message else type(error).__name__}


def probe_location(location: str) -> Record:
    """The record of one archive: {"location": location} and either the five values under
    VALUE_KEYS, exactly as the command's document gives them, or "reason": the library's reason
    for refusing it, or IPAPROBE_OPEN_FAILED (it cannot be opened: missing, refused, not a file,
    a protocol unknown here) or IPAPROBE_READ_FAILED (a fetch failed after it was opened), these
    two with "detail", the exception's type and message with any URL in it cut to its scheme,
    host and path. Never raises for an archive's sake."""
    remote = is_url(location)
    try:
        source: Any = open_location(location) if remote else location
    except Exception as error:
        return _failure(location, OPEN_FAILED, error)
    try:
        result = probe(source)
    except IpaprobeError as error:
        return {"location": location, "reason": error.reason}
    except Exception as error:
        # A path is opened by the library, which gives its read failures as reasons of its own;
        # a URL's fetches raise what failed.
        return _failure(location, READ_FAILED if remote else OPEN_FAILED, error)
    return {"location": location, **_values(result)}


def probe_partition(locations: Iterable[str]) -> List[Record]:
    """probe_location() of each location, in order: one record for each, whatever happens to
    it. For dask.bag's map_partitions(), or a task of one's own."""
    return [probe_location(location) for location in locations]


def probe_dataframe_partition(frame, column: str = "location"):
    """A pandas DataFrame of COLUMNS with a row for each row of frame, on frame's index, from
    probe_location() of its column; keys a record lacks are missing values (NaN). For
    dask.dataframe's map_partitions(probe_dataframe_partition, meta=DATAFRAME_META)."""
    import pandas

    records = probe_partition(frame[column])
    return pandas.DataFrame.from_records(records, index=frame.index, columns=COLUMNS)


def _line(record: Record) -> str:
    # ASCII, so that any location prints, even a path that is not valid UTF-8.
    return json.dumps(record) + "\n"


class Progress:
    """What run() shows on stream every interval seconds (0: never): the archives done, of how
    many (total, or once the locations are all read, their number), and the rate; and a last
    line at the end when it showed any."""

    def __init__(self, stream: TextIO, interval: float, total: Optional[int]):
        self._stream = stream
        self._interval = interval
        self.total = total
        self._shown = False
        self.restart()

    def restart(self) -> None:
        """Counts the time from now: the cluster is ready."""
        self._start = self._last = time.monotonic()

    def due(self) -> bool:
        return self._interval > 0 and time.monotonic() - self._last >= self._interval

    def show(self, done: int, threads: int, final: bool = False) -> None:
        if final and not self._shown:
            return
        now = time.monotonic()
        self._last, self._shown = now, True
        elapsed = max(now - self._start, 1e-9)
        of = "" if self.total is None else f" of {self.total:,}"
        share = f" ({100 * done / self.total:.0f}%)" if self.total else ""
        minutes, seconds = divmod(int(elapsed), 60)
        self._stream.write(f"ipaprobe.batch: {done:,}{of} archives{share} in "
                           f"{minutes}m{seconds:02d}s, {done / elapsed:,.0f} a second, "
                           f"{threads} worker threads{', done' if final else ''}\n")
        self._stream.flush()


class RunAborted(RuntimeError):
    """The cluster gave up on the run's tasks (the client lost its scheduler, or they were
    cancelled): the lines written so far stand, and a run over the locations missing from them
    resumes it."""


def _threads(client) -> int:
    return sum(client.nthreads().values())


def run(locations: Iterable[str], client, out: TextIO, *,
        batch_size: int = DEFAULT_BATCH_SIZE, progress: Optional[Progress] = None,
        function: Callable[[List[str]], List[Record]] = probe_partition) -> int:
    """Probes every location on the Dask cluster of client, batch_size a task, and writes each
    record to out as one JSON line as its task completes (out is flushed after each task's
    lines). Returns the number of lines written, one for each location.

    The locations are read as tasks are needed, and at most TASKS_PER_THREAD tasks for each of
    the cluster's worker threads are in flight, so the client holds little however many there
    are. A task that fails (its worker died more often than Dask allows, say) is run again for
    each of its locations alone; a location whose task fails alone too gets TASK_FAILED. Raises
    RunAborted when the cluster cancels a task. function maps a batch to its records
    (probe_partition)."""
    from distributed import as_completed

    source = iter(locations)
    read = 0
    pending: Dict[str, tuple] = {}
    completed = as_completed(with_results=True, raise_errors=False)
    threads, threads_counted = _threads(client), time.monotonic()
    exhausted = False
    written = 0

    def submit(batch: List[str], alone: bool) -> None:
        future = client.submit(function, batch, pure=False)
        pending[future.key] = (batch, alone)
        completed.add(future)

    def top_up() -> None:
        nonlocal read, exhausted
        while not exhausted and len(pending) < TASKS_PER_THREAD * max(threads, 1):
            batch = list(itertools.islice(source, batch_size))
            read += len(batch)
            if not batch:
                exhausted = True
                if progress is not None and progress.total is None:
                    progress.total = read
                break
            submit(batch, alone=False)

    top_up()
    for future, result in completed:
        batch, alone = pending.pop(future.key)
        records: List[Record] = []
        if future.status == "finished":
            records = result
        elif future.status == "error":
            error = result[1] if isinstance(result, tuple) else result
            if alone:
                records = [_failure(batch[0], TASK_FAILED, error)]
            else:
                for location in batch:
                    submit([location], alone=True)
        else:
            raise RunAborted(f"a task was {future.status}: the cluster gave up on the run")
        future.release()
        if records:
            out.write("".join(map(_line, records)))
            out.flush()
            written += len(records)
        if time.monotonic() - threads_counted >= THREADS_SECONDS:
            threads, threads_counted = _threads(client), time.monotonic()
        if progress is not None and progress.due():
            progress.show(written, threads)
        top_up()
    if progress is not None:
        progress.show(written, threads, final=True)
    return written


def _locations(stream: BinaryIO) -> Iterator[str]:
    """Each line of stream that is not blank, without its line ending (LF or CR LF), decoded as
    paths are (UTF-8, any other byte kept as os.fsdecode() keeps it)."""
    for line in stream:
        location = line.rstrip(b"\n").removesuffix(b"\r")
        if location.strip():
            yield os.fsdecode(location)


def _open_list(name: str) -> Tuple[BinaryIO, Optional[int]]:
    """The list of locations named name ("-": standard input), opened once, and how many
    locations it holds when it can be read twice: counted, then read again from its start. Closed
    again when it fails."""
    if name == "-":
        return sys.stdin.buffer, None
    stream = open(name, "rb")
    try:
        if not stream.seekable():  # a pipe: read once, its number known at its end
            return stream, None
        total = sum(1 for _ in _locations(stream))
        stream.seek(0)
    except BaseException:
        stream.close()
        raise
    return stream, total


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def main(argv: Optional[List[str]] = None) -> int:
    """The command. It owns the process's standard output: the result lines go to it, and
    everything else that would be written there (by workers it starts, or libraries) is sent to
    standard error."""
    parser = argparse.ArgumentParser(prog="python3 -m ipaprobe.batch",
                                     description=__doc__.split("\n\n")[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to run on, tcp://HOST:PORT; without it, a local "
                             "cluster is started")
    parser.add_argument("--workers", type=_positive, metavar="N", default=_available_cores(),
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--threads", type=_positive, metavar="T", default=1,
                        help="threads of each local worker process (default: 1)")
    parser.add_argument("--batch-size", type=_positive, metavar="K", default=DEFAULT_BATCH_SIZE,
                        help=f"archives per task (default: {DEFAULT_BATCH_SIZE})")
    parser.add_argument("--progress", type=float, metavar="SECONDS", default=5.0,
                        help="seconds between progress lines on standard error; 0: none "
                             "(default: 5)")
    parser.add_argument("list", metavar="LIST", help="the file of locations, one a line; - for "
                                                      "standard input")
    args = parser.parse_args(argv)

    try:
        stream, total = _open_list(args.list)
    except OSError as error:
        parser.error(f"cannot read {args.list}: {error.strerror or error}")
    progress = Progress(sys.stderr, args.progress, total)

    # Stopped by the system (SIGTERM), as by the user, the cluster is shut down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    sys.stdout.flush()
    out = open(os.dup(sys.stdout.fileno()), "w", encoding="ascii", newline="\n")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())

    from distributed import Client, LocalCluster

    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
        with client:
            progress.restart()
            run(_locations(stream), client, out, batch_size=args.batch_size, progress=progress)
    except KeyboardInterrupt:
        print("ipaprobe.batch: interrupted; the lines written stand", file=sys.stderr)
        return 130
    except (RunAborted, OSError) as error:
        print(f"ipaprobe.batch: {error}", file=sys.stderr)
        return 1
    finally:
        stream.close()
        try:
            out.close()
        except OSError:  # a reader that went away: nothing more can reach it
            pass
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
