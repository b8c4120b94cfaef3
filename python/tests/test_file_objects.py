"""File objects that fail or misbehave: their own exceptions reach the caller as themselves,
and short or changing data ends in a reason, never a crash."""

import io
import random

import pytest

import ipaprobe
from support import CORPUS, EXAMPLES, ReadOnly

HELLO = (EXAMPLES / "Hello.ipa").read_bytes()


class Broken(Exception):
    pass


class Scripted(io.RawIOBase):
    """Serves data, its size given by seek(0, 2) as size (the data's own by default). Before
    each read it calls misbehave(read number, offset, buffer, file), which may raise, or return
    what readinto() returns instead of reading the file."""

    def __init__(self, data, misbehave=None, size=None):
        self._file = io.BytesIO(data)
        self._misbehave = misbehave
        self._size = len(data) if size is None else size
        self.reads = 0

    def seekable(self):
        return True

    def readable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_END:
            return self._file.seek(self._size)
        return self._file.seek(offset, whence)

    def readinto(self, buffer):
        self.reads += 1
        if self._misbehave is not None:
            answer = self._misbehave(self.reads, self._file.tell(), buffer, self._file)
            if answer is not None:
                return answer
        return self._file.readinto(buffer)


def test_an_exception_in_read_is_raised_as_itself():
    raised = Broken("the disk went away")

    def fail_second(read, offset, buffer, file):
        if read == 2:
            raise raised

    reader = Scripted(HELLO, fail_second)
    reader.seek(11)
    with pytest.raises(Broken) as failure:
        ipaprobe.probe(reader)
    assert failure.value is raised
    assert failure.value.__traceback__ is not None  # as it was raised, inside readinto
    assert reader.reads == 2, "no read after the failure"
    assert reader.tell() == 11, "the position is put back"


@pytest.mark.parametrize("failing", ["read", "seek to the end", "seek before a read"])
def test_an_exception_in_seek_or_read_of_a_plain_object(failing):
    class Object(ReadOnly):
        def seek(self, offset, whence=0):
            if failing == "seek to the end" and whence == 2:
                raise Broken(failing)
            if failing == "seek before a read" and whence == 0 and offset > 0:
                raise Broken(failing)
            return super().seek(offset, whence)

        def read(self, size=-1):
            if failing == "read":
                raise Broken(failing)
            return super().read(size)

    with pytest.raises(Broken, match=failing):
        ipaprobe.probe(Object(HELLO))


def test_a_failure_to_put_the_position_back_comes_after_the_first():
    class Object(ReadOnly):
        seeks = 0

        def seek(self, offset, whence=0):
            self.seeks += 1
            if self.seeks > 2 and whence == 0 and offset == 0:
                raise Broken("cannot go back")
            return super().seek(offset, whence)

        def read(self, size=-1):
            raise KeyError("in read")

    with pytest.raises(Broken, match="cannot go back") as failure:
        ipaprobe.probe(Object(HELLO))
    assert isinstance(failure.value.__context__, KeyError)


def _one_byte(read, offset, buffer, file):
    return file.readinto(buffer[:1])


def _cut_short(read, offset, buffer, file):
    if offset + len(buffer) > len(HELLO) - 50:  # as if the file ended 50 bytes early
        return file.readinto(buffer[:max(0, len(HELLO) - 50 - offset)])


def _reader(read):
    """A plain object whose read(size) is read(self, size)."""
    return lambda data: type("Plain", (ReadOnly,), {"read": read})(data)


MISBEHAVING = [
    ("one byte a time", lambda data: Scripted(data, _one_byte), None),
    ("end of file before the size it gave", lambda data: Scripted(data, size=len(data) + 100),
     ipaprobe.READ_FAILED),
    ("end of file inside the archive", lambda data: Scripted(data, _cut_short),
     ipaprobe.READ_FAILED),
    ("no data now: None from readinto()", lambda data: type("NonBlocking", (Scripted,), {
        "readinto": lambda self, buffer: None})(data), ipaprobe.READ_FAILED),
    ("more than asked", lambda data: Scripted(data, lambda *_: 1 << 30), OSError),
    ("a negative count", lambda data: Scripted(data, lambda *_: -1), OSError),
    ("a count that is not a number", lambda data: Scripted(data, lambda *_: "3"), TypeError),
    ("str from read()", _reader(lambda self, size=-1: "text"), TypeError),
    ("None from read()", _reader(lambda self, size=-1: None), ipaprobe.READ_FAILED),
    ("more than asked from read()", _reader(lambda self, size=-1: b"x" * (size + 1)), OSError),
    ("a size below zero", lambda data: type("Negative", (ReadOnly,), {
        "seek": lambda self, offset, whence=0: -5})(data), OverflowError),
]


@pytest.mark.parametrize("name, make, outcome", MISBEHAVING, ids=[m[0] for m in MISBEHAVING])
def test_misbehaving_file_objects(name, make, outcome):
    reader = make(HELLO)
    if outcome is None:
        assert ipaprobe.probe(reader).bundle_id == "com.example.hello"
    elif isinstance(outcome, str):
        with pytest.raises(ipaprobe.IpaprobeError) as refusal:
            ipaprobe.probe(reader)
        assert refusal.value.reason == outcome
    else:
        with pytest.raises(outcome):
            ipaprobe.probe(reader)


def test_bytes_that_change_between_reads_end_in_a_reason_or_a_result():
    for seed in range(200):
        rng = random.Random(seed)

        def changing(read, offset, buffer, file):
            # Now and then, the archive's bytes with a few of them changed.
            if rng.random() < 0.5:
                count = file.readinto(buffer)
                for _ in range(rng.randrange(1, 4)):
                    if count:
                        buffer[rng.randrange(count)] = rng.randrange(256)
                return count

        try:
            result = ipaprobe.probe(Scripted(HELLO, changing))
        except ipaprobe.IpaprobeError as refusal:
            assert refusal.reason in ipaprobe.REASONS
        else:
            assert result.document.endswith("\n")


def test_what_a_file_object_keeps_is_never_read_into_again():
    kept = []

    class Keeper(Scripted):
        def readinto(self, buffer):
            kept.append(buffer)
            kept.append(buffer[1:])
            return super().readinto(buffer)

    class Scribbler(Scripted):
        """Reads as it should, then writes through the views the Keeper kept."""

        def readinto(self, buffer):
            count = super().readinto(buffer)
            for view in kept:
                view[:] = b"\xff" * len(view)
            return count

    # A larger archive first, so that the buffers it kept views of are large enough for every
    # read of the smaller one, were they reused.
    larger = (CORPUS / "ipa" / "app-info" / "apple-tv.ipa").read_bytes()
    assert ipaprobe.probe(Keeper(larger)).build == "1"
    # Views of the package's own buffers, still alive and writable, and never reused: a later
    # call reads its bytes intact.
    for _ in range(3):
        assert ipaprobe.probe(Scribbler(HELLO)).build == "42"
