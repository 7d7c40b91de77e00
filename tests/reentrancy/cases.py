"""Python code that runs in the middle of a call must not corrupt the module's memory nor change
what the call reports: a call reports what the store held when its work began, and Python code
that runs inside it sees a consistent store.

Each case raises AssertionError on a fault. Both pytest suites, Python 3's (tests/python) and
the real 2.7's (tests/py27), import test_python_code_inside_a_call from here."""

import array
import os
import shutil
import struct
import sys
import tempfile

import fbext
import pytest
import storeview
from reentry import HOW, CollectionPoint, ConvertingInt, Phase

PY2 = sys.version_info[0] == 2
# From 3.12 on a collection starts only between bytecodes, never inside a call of the module.
COLLECTS_INSIDE_CALLS = sys.version_info < (3, 12)
CASES = []


def case(py3=True, collecting=False):
    """Registers a case; its `skip` tells why it does not apply here (None when it does)."""
    def register(function):
        function.skip = ("Python 2.7 only" if not (py3 or PY2) else
                         "no collection starts inside a call" if collecting and not COLLECTS_INSIDE_CALLS else None)
        CASES.append(function)
        return function
    return register


def collect_inside(prepare, method, args, action, how, allocations):
    """For each count in `allocations`: prepare(), then method(*args) with the last argument
    made a ConvertingInt whose conversion, the last step before the call's own work, arms a
    cycle so that a collection about `count` allocations later runs action(). Gives (result,
    action results) for every count whose collection fell inside the call; fails if none did."""
    inside = []
    for count in allocations:
        prepare()
        phase, fired = Phase(), []
        with CollectionPoint(count) as point:
            def start():
                point.arm(lambda: fired.append((phase.now, action())), how)
                phase.enter()
            result = method(*(args[:-1] + (ConvertingInt(args[-1], start),)))
            phase.leave()
        assert storeview.problems() == [], (how, count, storeview.problems())
        if fired and fired[0][0] == "call":
            inside.append((result, [value for _, value in fired]))
    assert inside, "no collection fell inside the call (%s)" % how
    return inside


# ---- changed-tile runs

EVERY_SECOND_TILE = [(i, 1) for i in range(0, 12000, 2)]
MANY_TUPLES = (0, 1, 2, 3, 40, 3000)


def every_second_tile_changed():
    fbext.createBuffer(1920, 1600)  # 120 x 100 tiles
    storeview.set_changed_map(b"\1\0" * 6000)


@case(collecting=True)
def runs_are_reported_as_the_map_held_them_when_the_call_began():
    actions = [
        ("a new store, which frees the map", lambda: fbext.createBuffer(1920, 1600), None),
        ("a nested scan, which finds them taken", lambda: fbext.getChanges(0, 12000), [[]]),
    ]
    for name, action, nested_runs in actions:
        for how in HOW:
            for runs, nested in collect_inside(every_second_tile_changed, fbext.getChanges, (0, 12000),
                                               action, how, MANY_TUPLES):
                assert runs == EVERY_SECOND_TILE, (name, how, len(runs))
                assert nested_runs is None or nested == nested_runs, (name, how)
            assert storeview.changed_map() == bytes(bytearray(12000)), (name, how)


# ---- tile readout

FIRST_ALLOCATIONS = range(0, 6)
_reused = []


def reuse_freed(size):
    """Takes freed memory again and fills it, so that a read of a freed block shows in a plain
    build too, not only under the sanitizer. Kept until the next case."""
    _reused.append(b"\xa5" * size)


def fresh_store(w, h):
    def prepare():
        del _reused[:]
        fbext.createBuffer(w, h)
    return prepare


@case(collecting=True)
def a_fresh_tile_reads_zero_while_the_scratch_buffer_is_replaced():
    actions = [
        ("a larger readout", lambda: (fbext.toRGBString(0, 0, 120, 100)[1], reuse_freed(100000))),
        ("a new store", lambda: (fbext.createBuffer(1920, 1600), reuse_freed(100000))),
    ]
    for name, action in actions:
        for how in HOW:
            for result, _ in collect_inside(fresh_store(1920, 1600), fbext.toRGBString, (0, 0),
                                            action, how, FIRST_ALLOCATIONS):
                assert result == (bytes(bytearray(1024)), (16, 16)), (name, how)


@case(collecting=True)
def a_full_frame_reads_the_old_picture_while_the_store_is_replaced():
    size = 1920 * 1600 * 4
    picture = (bytes(bytearray(range(251))) * (size // 251 + 1))[:size]

    def prepare():
        fresh_store(1920, 1600)()
        storeview.set_frame(picture)
    for how in HOW:
        for result, _ in collect_inside(prepare, fbext.toRGBString, (0, 0, 120, 100),
                                        lambda: (fbext.createBuffer(1920, 1600), reuse_freed(len(picture) - 4096)),
                                        how, FIRST_ALLOCATIONS):
            assert result[1] == (1920, 1600) and result[0] == picture, how


# ---- byte-string arguments changed by the conversion of a later argument

RED, BLUE = 0xF800, 0x001F
RGBA = {RED: b"\xf8\0\0\xff", BLUE: b"\0\0\xf8\xff"}
MEGABYTE_OF_RECORDS = 1 << 18  # flat records of tile (0, 0): large enough to leave the heap
CHUNK_HEADER = struct.pack("<4i", 0, 0, 16, 16)


def flat_tiles(colour):
    return struct.pack("<HH", colour, 1 << 14) * MEGABYTE_OF_RECORDS


def growable(content):
    return array.array("c" if PY2 else "B", content)


def refill(container, content):
    """Empties the container and fills it again, which frees its storage. Python 3 refuses
    while the module holds the buffer; that refusal is the sound outcome there."""
    def action():
        try:
            del container[:]
            container.extend(growable(content) if isinstance(container, array.array) else content)
        except BufferError:
            pass
    return action


def movable_arguments(content):
    """Byte-string arguments over storage that Python code can move: (name, argument, the
    container that holds its bytes)."""
    held = growable(content)
    yield "array", held, held
    if PY2:
        held = growable(content)
        yield "buffer over an array", buffer(held), held  # noqa: F821
    else:
        held = bytearray(content)
        yield "bytearray", held, held
        held = bytearray(content)
        yield "memoryview of a bytearray", memoryview(held), held


@case()
def stream_bytes_are_read_as_the_argument_holds_them_once_converted():
    methods = [("videoSink", fbext.videoSink, b""), ("playvideo", fbext.playvideo, CHUNK_HEADER)]
    for name, method, header in methods:
        for kind, data, container in movable_arguments(header + flat_tiles(RED)):
            fbext.createBuffer(16, 16)
            fbext.playvideo(CHUNK_HEADER)  # no record pending from before
            method(data, ConvertingInt(0, refill(container, header + flat_tiles(BLUE))))
            held = struct.unpack_from("<H", container, len(header))[0]
            assert storeview.frame()[:4] == RGBA[held], (name, kind, hex(held))


class RawFiles(object):
    """Two sibling directories a and b, each with 0.out, 1.out and 2.out."""

    def __enter__(self):
        self.root = tempfile.mkdtemp()
        for sub in ("a", "b"):
            os.mkdir(os.path.join(self.root, sub))
            for n in range(3):
                open(os.path.join(self.root, sub, "%d.out" % n), "w").close()
        return self

    def left(self, sub):
        return sorted(os.listdir(os.path.join(self.root, sub)))

    def __exit__(self, *exc):
        shutil.rmtree(self.root)
        return False


ALL_FILES = ["0.out", "1.out", "2.out"]


@case(py3=False)
def a_directory_name_is_only_the_bytes_given():
    rows = [
        ("buffer cut before '/../b'", lambda a: buffer(a + "/../b", 0, len(a))),  # noqa: F821
        ("array with no zero after it", lambda a: array.array("c", a)),
        ("buffer with a zero inside", lambda a: buffer(a + "\0/../b")),  # noqa: F821
    ]
    for name, make in rows:
        with RawFiles() as files:
            a = os.path.join(files.root, "a")
            assert fbext.removefiles(make(a), 0, 3, 1) == (a + "/2.out", 3), name
            assert (files.left("a"), files.left("b")) == ([], ALL_FILES), name


@case(py3=False)
def a_directory_name_is_read_as_the_argument_holds_it_once_converted():
    with RawFiles() as files:
        a, b = os.path.join(files.root, "a"), os.path.join(files.root, "b")
        name = array.array("c", a + "\0" * 65536)  # large enough that refilling moves it
        fbext.removefiles(name, ConvertingInt(0, refill(name, b)), 3, 1)
        assert (files.left("a"), files.left("b")) == (ALL_FILES, []), name.tostring()


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_python_code_inside_a_call(case):
    if case.skip:
        pytest.skip(case.skip)
    case()
