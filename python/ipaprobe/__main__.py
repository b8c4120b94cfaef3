"""python3 -m ipaprobe [--key KEY]... ARCHIVE...

Prints one JSON line for each archive: its path and either the five values (under the keys of
the command's document) or the reason it was refused, with the library's message. Exit status 1
when any archive was refused or could not be opened. This is a tool for looking at archives from
Python, not the ipaprobe command, whose output keeps its own exact form."""

import argparse
import json
import sys

from . import IpaprobeError, OPEN_FAILED, _values, probe


def describe(path, keys):
    """The line's record for one archive, and whether it was read."""
    record = {"path": path}
    try:
        result = probe(path, keys=keys)
    except IpaprobeError as error:
        record.update(reason=error.reason, message=str(error))
        return record, False
    except OSError as error:
        record.update(reason=OPEN_FAILED, message=error.strerror or str(error))
        return record, False
    record.update(_values(result))
    if keys:
        record["extra"] = dict(result.extra)
    return record, True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m ipaprobe",
                                     description=__doc__.split("\n\n")[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", "--key", action="append", default=[], metavar="KEY",
                        help="a further top-level key of the manifest to print under extra")
    parser.add_argument("archives", nargs="+", metavar="ARCHIVE")
    args = parser.parse_args(argv)
    all_read = True
    for path in args.archives:
        record, read = describe(path, args.key)
        all_read &= read
        # ASCII, so that any path (even one that is not valid UTF-8) prints.
        print(json.dumps(record), flush=True)
    return 0 if all_read else 1


if __name__ == "__main__":
    sys.exit(main())
