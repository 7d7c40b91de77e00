"""The 2.7 flavour as the real 2.7 sees it: a 2.7 module's table, doc strings and argument
handling, and no reference gained or lost over many calls."""

import gc
import os
import shutil
import sys
import tempfile

import pytest

import fbext

TABLE = [
    ("createBuffer", "Creates framebuffer memory"),
    ("videoSink", "Process video data"),
    ("record", "Recording"),
    ("setChangedArray", "Set changedarray to 1"),
    ("clearbuffer", "Reset framebuffer to 0"),
    ("playvideo", "Playback video"),
    ("findrechead", "Find recording head file"),
    ("removefiles", "Remove old raw data files"),
    ("toRGBString", "Read tiles in a row with resizing"),
    ("getChanges", "Return how many tiles have changed in a row"),
    ("toGreyscale", "Turns image to greyscale"),
    ("getStats", "Return some statistics"),
    ("getBlackEdges", "# of black pixels on four sizes; needs (w,h) of active area."),
]
HEAD = "\x07\0\0\0\x2c\x01\0\0\x3c\0\0\0"
FLAT = "\x00\xf8\x00\x40"  # flat tile (0, 0), colour 0xF800
CALLS = int(os.environ.get("FBEXT_REFCOUNT_CALLS", "100000"))


def test_the_table_is_exactly_the_registered_methods_with_their_plain_docs():
    own = sorted(name for name in dir(fbext) if not name.startswith("__"))
    assert own == sorted(name for name, _ in TABLE)
    for name, doc in TABLE:
        # No signature prefix: 2.7 would show it as part of the doc string.
        assert getattr(fbext, name).__doc__ == doc
    assert fbext.__doc__ is None
    assert not hasattr(fbext, "__version__")


@pytest.mark.parametrize("call, error, message", [
    (lambda: fbext.createBuffer(16), TypeError, "function takes exactly 2 arguments (1 given)"),
    (lambda: fbext.toGreyscale(1, 2), TypeError, "function takes at most 1 argument (2 given)"),
    (lambda: fbext.record(1), TypeError, "record() takes no arguments (1 given)"),
    (lambda: fbext.createBuffer(16.0, 16), TypeError, "integer argument expected, got float"),
    (lambda: fbext.createBuffer("16", 16), TypeError, "an integer is required"),
    (lambda: fbext.toRGBString(0, 0, 1, 1, "1"), TypeError, "a float is required"),
    # The full-range readout is Python 3's only.
    (lambda: fbext.toRGBString(0, 0, 1, 1, 1.0, "replicate"), TypeError,
     "function takes at most 5 arguments (6 given)"),
    (lambda: fbext.getChanges(0, 2**31), OverflowError, "signed integer is greater than maximum"),
    # Byte strings are str or read-only buffers; writable ones are refused as a 2.7 's#' does.
    (lambda: fbext.videoSink(bytearray(FLAT)), TypeError,
     "argument 1 must be string or read-only buffer, not bytearray"),
    (lambda: fbext.findrechead(memoryview(HEAD)), TypeError,
     "argument 1 must be string or read-only buffer, not memoryview"),
    (lambda: fbext.removefiles(5, 0, 1, 1), TypeError,
     "argument 1 must be string or read-only buffer, not int"),
    (lambda: fbext.findrechead(u"\xe9" * 12), UnicodeEncodeError, None),
])
def test_argument_errors_are_those_of_a_27_module(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_str_read_only_buffers_and_ascii_unicode_are_byte_strings():
    fbext.createBuffer(16, 16)
    for data, colour in ((FLAT, "\xf8\x00\x00\xff"), (buffer("xx" + FLAT, 2), "\xf8\x00\x00\xff"),
                         (u"\x21\x43\x00\x40", "\x40\x64\x08\xff")):  # colour 0x4321
        fbext.setChangedArray()
        fbext.getChanges(0, 1)
        assert fbext.videoSink(data) == (0, 0)
        assert fbext.getChanges(0, 1) == [(0, 1)]
        assert fbext.toRGBString(0, 0)[0][-4:] == colour
    assert fbext.findrechead(unicode(HEAD)) == (7, 300, 5)
    assert isinstance(fbext.removefiles("/nonexistent", 0, 0, 1)[0], str)


def swallow(call, *args):
    def run():
        try:
            return call(*args)
        except (ValueError, TypeError, OverflowError):
            return None
    return run


@pytest.fixture(scope="module")
def scratch():
    folder = tempfile.mkdtemp()
    yield folder
    shutil.rmtree(folder)


def every_call(folder):
    stream = FLAT + "\x00\x07\x01\x00" + "\x11" * 512 + "\xff\xff\xff\xff" + "\0" * 508 + FLAT[:3]
    recorded = "\x04\x02\0\0\x03\0\0\0\x20\0\0\0\x10\0\0\0" + stream[4:520]
    return [
        ("createBuffer", lambda: fbext.createBuffer(32, 16)),
        ("createBuffer refused", swallow(fbext.createBuffer, -16, 16)),
        ("createBuffer bad type", swallow(fbext.createBuffer, "32", 16)),
        ("clearbuffer", lambda: fbext.clearbuffer(32, 16)),
        ("clearbuffer refused", swallow(fbext.clearbuffer, 64, 64)),
        ("videoSink", lambda: fbext.videoSink(stream)),
        ("videoSink pos", lambda: fbext.videoSink(stream, 4)),
        ("videoSink refused", swallow(fbext.videoSink, stream, -1)),
        ("videoSink bad type", swallow(fbext.videoSink, 5)),
        ("record", fbext.record),
        ("record bad count", swallow(fbext.record, 1)),
        ("setChangedArray", fbext.setChangedArray),
        ("playvideo", lambda: fbext.playvideo(recorded)),
        ("playvideo refused", swallow(fbext.playvideo, "\x58\x02\0\0\x03\0\0\0" + "\0" * 8)),
        ("findrechead", lambda: fbext.findrechead(HEAD)),
        ("findrechead refused", swallow(fbext.findrechead, HEAD[:11])),
        ("removefiles", lambda: fbext.removefiles(folder, 0, 2, 1)),
        ("removefiles refused", swallow(fbext.removefiles, "d" * 201, 0, 2, 1)),
        ("removefiles bad type", swallow(fbext.removefiles, folder, 0, 2)),
        ("toRGBString", lambda: fbext.toRGBString(0, 0, 2, 1)),
        ("toRGBString shrunk", lambda: fbext.toRGBString(0, 0, 2, 1, 0.5)),
        ("toRGBString refused", swallow(fbext.toRGBString, 0, 0, 3, 1)),
        ("toRGBString bad type", swallow(fbext.toRGBString, 0, 0, 1, 1, "1")),
        ("getChanges", lambda: (fbext.setChangedArray(), fbext.getChanges(0, 2))[1]),
        ("getChanges refused", swallow(fbext.getChanges, 1, 2)),
        ("toGreyscale", fbext.toGreyscale),
        ("toGreyscale off", lambda: fbext.toGreyscale(0)),
        ("getStats", lambda: fbext.getStats("ignored", None)),
        ("getBlackEdges", lambda: fbext.getBlackEdges(32, 16)),
        ("getBlackEdges bad count", swallow(fbext.getBlackEdges, 32)),
    ]


def atoms(value):
    """The objects a result holds, nested containers opened."""
    if isinstance(value, (tuple, list)):
        return [value] + [atom for item in value for atom in atoms(item)]
    return [value]


def test_every_call_keeps_references_flat(scratch):
    for label, call in every_call(scratch):
        fbext.createBuffer(32, 16)
        result = call()
        # None and the small ints and strings that results share are counted across the calls.
        probes = [None, True, False] + [atom for atom in atoms(result) if not isinstance(atom, (tuple, list))]
        gc.collect()
        before = [sys.getrefcount(probe) for probe in probes]
        objects = len(gc.get_objects())
        for _ in range(CALLS):
            call()
        gc.collect()
        assert [sys.getrefcount(probe) for probe in probes] == before, label
        assert len(gc.get_objects()) <= objects, label
        # A fresh result is held by this frame only (and the call's argument).
        fresh = call()
        if fresh is not None:
            assert sys.getrefcount(fresh) == 2, label
            for item in (fresh if isinstance(fresh, (tuple, list)) else ()):
                assert sys.getrefcount(item) >= 2, label
