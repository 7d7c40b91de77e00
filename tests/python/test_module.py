"""The module's face: its names, doc strings and calling conventions on Python 3."""

import inspect
import pydoc
import re

import pytest

import fbext
from conftest import ROOT, run_fresh

TABLE = [
    ("createBuffer", "(w, h, /)", "Creates framebuffer memory"),
    ("videoSink", "(data, pos=0, /)", "Process video data"),
    ("record", "()", "Recording"),
    ("setChangedArray", "()", "Set changedarray to 1"),
    ("clearbuffer", "(w, h, /)", "Reset framebuffer to 0"),
    ("playvideo", "(wholedata, wholepos=0, /)", "Playback video"),
    ("findrechead", "(temp, /)", "Find recording head file"),
    ("removefiles", "(dirname, prehead, curhead, macflag, /)", "Remove old raw data files"),
    ("toRGBString", "(tx, ty, w=1, h=1, scale=1.0, expand='shift', /)",
     "Read tiles in a row with resizing; expand 'replicate' reads full range (white 255), 'shift' the "
     "frame as it stands"),
    ("getChanges", "(ty, tw, /)", "Return how many tiles have changed in a row"),
    ("toGreyscale", "(set=1, /)", "Turns image to greyscale"),
    ("getStats", "(*args)", "Return some statistics"),
    ("getBlackEdges", "(w, h, /)", "# of black pixels on four sizes; needs (w,h) of active area."),
]
# Python 3 only: the buffer protocol lets a viewer skip copies.
BUFFER_TABLE = [
    ("toRGBInto", "(canvas, tx, ty, w=1, h=1, scale=1.0, x=0, y=0, order='RGBA', expand='shift', /)",
     "Read tiles in a row with resizing into a writable buffer at pixel (x, y), its pixels in order "
     "'RGBA' or 'BGRA'; expand 'replicate' reads full range (white 255), 'shift' the frame as it "
     "stands; returns (width, height)"),
    ("frameView", "()", "Read-only memoryview of the live framebuffer, shape (frameHeight, frameWidth, 4); "
                        "createBuffer raises BufferError while one is held"),
    ("tileRecords", "()", "The tile records that redraw the frame: flat or raw, row by row, undecoded tiles left out"),
    ("rgbaToYUV420", "(rgba, Y, yPitch, U, uPitch, V, vPitch, x=0, y=0, w=-1, h=-1, /)",
     "Convert a rectangle of an RGBA image into the planes of its even-sized yuv420p picture in place "
     "(BT.709, limited range)"),
]


def test_offers_exactly_the_registered_methods_with_their_docs_and_signatures():
    own = sorted(name for name in dir(fbext) if not name.startswith("__"))
    assert own == sorted(name for name, _, _ in TABLE + BUFFER_TABLE)
    for name, signature, doc in TABLE + BUFFER_TABLE:
        method = getattr(fbext, name)
        assert method.__doc__ == doc
        assert str(inspect.signature(method)) == signature
        # pydoc lays a long signature out a parameter a line from Python 3.13 on.
        shown = pydoc.render_doc(method, renderer=pydoc.plaintext).splitlines()[2:]
        head = shown.index("    " + doc)
        assert re.sub(r"\s", "", "".join(shown[:head])) == re.sub(r"\s", "", name + signature)
    assert fbext.__doc__ is None


def test_version_is_the_packages():
    project = (ROOT / "pyproject.toml").read_text()
    assert re.search(r'^version = "(.*)"$', project, re.M).group(1) == fbext.__version__


def test_signatures_admit_what_the_parser_admits():
    # Positional counts from the signature must be the ones the parser accepts; the parser's
    # count errors name "argument", its type errors do not.
    for name, _, _ in TABLE:
        parameters = inspect.signature(getattr(fbext, name)).parameters.values()
        if any(p.kind is p.VAR_POSITIONAL for p in parameters):
            continue
        required = sum(p.default is p.empty for p in parameters)
        for count in range(len(parameters) + 2):
            try:
                getattr(fbext, name)(*[None] * count)
            except TypeError as error:
                refused_count = "argument" in str(error) and "must be" not in str(error)
            except (ValueError, OverflowError):
                refused_count = False
            else:
                refused_count = False
            assert refused_count == (count < required or count > len(parameters)), (name, count)


@pytest.mark.parametrize("call, error", [
    (lambda: fbext.createBuffer(2**31, 16), OverflowError),
    (lambda: fbext.createBuffer(-2**31 - 1, 16), OverflowError),
    (lambda: fbext.createBuffer("16", 16), TypeError),
    (lambda: fbext.createBuffer(16.0, 16), TypeError),
    (lambda: fbext.createBuffer(16), TypeError),
    (lambda: fbext.record(1), TypeError),
    (lambda: fbext.setChangedArray(1), TypeError),
    (lambda: fbext.videoSink("text"), TypeError),
    (lambda: fbext.videoSink(b"", 2**31), OverflowError),
    (lambda: fbext.playvideo(), TypeError),
    (lambda: fbext.toRGBString(0), TypeError),
    (lambda: fbext.toRGBString(0, 0, 1, 1, "1"), TypeError),
    (lambda: fbext.getChanges(0, 2**31), OverflowError),
    (lambda: fbext.findrechead("text"), TypeError),
    (lambda: fbext.removefiles(b"/tmp", 0, 1), TypeError),
    (lambda: fbext.removefiles(5, 0, 1, 1), TypeError),
    (lambda: fbext.toGreyscale(1, 2), TypeError),
    (lambda: fbext.getBlackEdges(75), TypeError),
    (lambda: fbext.toRGBInto(bytearray(1024), 0), TypeError),
    (lambda: fbext.toRGBInto(bytearray(1024), 0, 0, 1, 1, 1.0, 2**31), OverflowError),
    (lambda: fbext.frameView(1), TypeError),
])
def test_parser_failures(call, error):
    with pytest.raises(error):
        call()


def test_byte_arguments_accept_any_bytes_like_object(state):
    fbext.createBuffer(16, 16)
    tile = b"\x00\xf8\x00\x40"  # flat tile (0, 0), colour 0xF800
    for data in (tile, bytearray(tile), memoryview(b"xx" + tile)[2:]):
        state.set_changed(b"\x00")
        assert fbext.videoSink(data) == (0, 0)
        assert state.changed() == b"\x01"
        assert state.pixel(15, 15) == bytes((248, 0, 0, 255))


def test_a_fresh_module_starts_empty():
    script = """
import fbext
assert fbext.setChangedArray() is None
assert fbext.record() == (0, 0)
assert fbext.getStats() == (0, 0)
# Before any frame exists every tile is outside the grid; padding is still counted.
assert fbext.videoSink(b"\\xff\\xff\\xff\\xff" + bytes(508) + b"\\x00\\x00\\x00\\x40") == (0, 0)
assert fbext.getStats() == (1, 1)
try:
    fbext.clearbuffer(16, 16)
except ValueError as error:
    assert "exceeds" in str(error)
else:
    raise AssertionError("clearbuffer without a frame store succeeded")
print("ok")
"""
    assert run_fresh(script).stdout.strip() == "ok"


def test_the_type_stub_names_every_method():
    import ast
    tree = ast.parse((ROOT / "python" / "fbext-stubs" / "__init__.pyi").read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert stubbed == {name for name, _, _ in TABLE + BUFFER_TABLE}


def test_byte_strings_over_2_gib_raise_overflow_error():
    import mmap
    huge = mmap.mmap(-1, 2**31)  # pages are never touched: the length is refused first
    try:
        view = memoryview(huge)
        for call in (lambda: fbext.videoSink(view), lambda: fbext.playvideo(view),
                     lambda: fbext.findrechead(view)):
            with pytest.raises(OverflowError):
                call()
        view.release()
    finally:
        huge.close()
