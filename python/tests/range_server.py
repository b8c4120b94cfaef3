"""A small HTTP/1.1 server on 127.0.0.1 for the batch runner's tests and benchmark: it serves the
files under a folder, honours Range (one range a request), keeps connections alive, and counts
the requests and the body bytes it sends, in all and for each path.

A path may begin with ~QUIRK/ to make the server misbehave for that request, as some servers do:

    ~ignore-range  a Range request is answered 200 with the whole file
    ~cut-short     a 206 response whose body stops half way, the connection then closed
    ~wrong-range   a 206 response for the range one byte later than asked (but the first byte's)
    ~fail-reads    every request but the first byte's is answered 503
    ~close-idle    the connection is closed after each response, without saying so
    ~redirect      a 302 to the same path without the quirk

    with RangeServer(folder) as server:
        url = server.url(folder / "a.ipa")

processes=N serves from N forked processes sharing the listening socket (start it before any
thread); the per-path counts are then not kept, the totals are. cpu_seconds() is what the
server's processes have spent.
"""

import multiprocessing
import os
import re
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import quote, unquote, urlsplit

_RANGE = re.compile(r"bytes=(\d*)-(\d*)$")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # The headers and the body go out in two writes: without this, the second waits for the
        # client's delayed acknowledgement of the first, some 40 ms a request.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - quiet: the tests read their own output
        pass

    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        quirk = ""
        if path.startswith("/~"):
            quirk, _, path = path[2:].partition("/")
            path = "/" + path
        if quirk == "redirect":
            return self._reply(302, [("Location", quote(path))], b"")
        if quirk == "fail-reads" and self.headers.get("Range") != "bytes=0-0":
            return self._reply(503, [], b"")
        file_path = self.server.root / path.lstrip("/")
        try:
            file = open(file_path, "rb")
        except OSError:
            return self._reply(404, [], b"not found", path)
        with file:
            size = os.fstat(file.fileno()).st_size
            found = _RANGE.match(self.headers.get("Range", ""))
            if found is None or quirk == "ignore-range":
                return self._send_file(200, [], file, 0, size, path)
            first, last = found.groups()
            if first == "":
                start, end = max(0, size - int(last or 0)), size
            else:
                start, end = int(first), size if last == "" else min(int(last) + 1, size)
            if start >= size or start >= end:
                return self._reply(416, [("Content-Range", f"bytes */{size}")], b"", path)
            wrong = quirk == "wrong-range" and self.headers["Range"] != "bytes=0-0"
            shown = start + 1 if wrong else start
            headers = [("Content-Range", f"bytes {shown}-{shown + end - start - 1}/{size}")]
            if quirk == "cut-short":
                self._count(path, (end - start) // 2)
                self.send_response(206)
                self._headers(headers, end - start)
                if end - start > 1:
                    self.connection.sendfile(file, start, (end - start) // 2)
                self.close_connection = True
                return None
            self._send_file(206, headers, file, start, end - start, path)
        if quirk == "close-idle":
            self.close_connection = True
        return None

    def _headers(self, headers, length):
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def _reply(self, status, headers, body, path=None):
        self._count(path or self.path, len(body))
        self.send_response(status)
        self._headers(headers, len(body))
        self.wfile.write(body)

    def _send_file(self, status, headers, file, start, length, path):
        self._count(path, length)
        self.send_response(status)
        self._headers(headers, length)
        if length:
            self.connection.sendfile(file, start, length)

    def _count(self, path, body_bytes):
        self.server.counts.add(path, body_bytes)


class _Counts:
    """Requests and body bytes: the totals in shared memory (so that forked servers add to
    them), and for each path in this process."""

    def __init__(self):
        self._totals = multiprocessing.get_context("fork").Array("q", 2)
        self._lock = threading.Lock()
        self.by_path = {}

    def add(self, path, body_bytes):
        with self._totals.get_lock():
            self._totals[0] += 1
            self._totals[1] += body_bytes
        with self._lock:
            requests, sent = self.by_path.get(path, (0, 0))
            self.by_path[path] = (requests + 1, sent + body_bytes)

    @property
    def requests(self):
        return self._totals[0]

    @property
    def bytes(self):
        return self._totals[1]

    def reset(self):
        with self._totals.get_lock():
            self._totals[0] = self._totals[1] = 0
        with self._lock:
            self.by_path.clear()


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that closes a connection part-way does so on purpose here


class RangeServer:
    def __init__(self, root, processes=1):
        self.root = Path(root)
        self._processes = processes
        self._children = []
        self._thread = None
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.root = self.root
        self._server.counts = self.counts = _Counts()
        self.base_url = f"http://127.0.0.1:{self._server.server_address[1]}"

    def url(self, path, quirk=None):
        """The URL of path, a file under the root (or a name that is not there)."""
        relative = Path(path).relative_to(self.root).as_posix()
        return f"{self.base_url}/{'~' + quirk + '/' if quirk else ''}{quote(relative)}"

    def cpu_seconds(self):
        """The CPU time, user and system, of the forked server processes (of this whole process
        when there are none)."""
        if not self._children:
            times = os.times()
            return times.user + times.system
        total = 0
        for child in self._children:
            with open(f"/proc/{child.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    def __enter__(self):
        if self._processes == 1:
            self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
            self._thread.start()
        else:
            context = multiprocessing.get_context("fork")
            for _ in range(self._processes):
                child = context.Process(target=self._server.serve_forever, daemon=True)
                child.start()
                self._children.append(child)
        return self

    def __exit__(self, *exc):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
        for child in self._children:
            child.terminate()
            child.join()
        self._server.server_close()
