"""python3 -m ipaprobe: one JSON line for each archive, exit status 1 when any was refused."""

import json
import subprocess
import sys

from support import EXAMPLES, HELLO


def run(*args):
    done = subprocess.run([sys.executable, "-m", "ipaprobe", *map(str, args)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines()], done.stderr


def test_one_line_for_each_archive(tmp_path):
    hello, mismatched, missing = EXAMPLES / "Hello.ipa", EXAMPLES / "Mismatched.ipa", tmp_path / "x"
    status, lines, errors = run("--key", "CFBundleShortVersionString", hello, mismatched, missing)
    assert (status, errors) == (1, "")
    assert lines[0] == {"path": str(hello), **HELLO,
                        "extra": {"CFBundleShortVersionString": "1.4"}}
    assert lines[1]["path"] == str(mismatched) and lines[1]["reason"] == "IPAPROBE_OTHER_APP"
    assert lines[2]["path"] == str(missing) and lines[2]["reason"] == "IPAPROBE_OPEN_FAILED"
    assert all(line["message"] for line in lines[1:])


def test_exit_status_0_when_every_archive_was_read():
    status, lines, _ = run(EXAMPLES / "Hello.ipa", EXAMPLES / "Hello.ipa")
    assert status == 0 and len(lines) == 2 and "extra" not in lines[0]
