"""frameView: a read-only, zero-copy view of the live framebuffer, and the frame store's refusal to
free or reshape the frame while any view of it is held."""

import ctypes
import gc
import random

import numpy as np
import pytest
from PIL import Image

import fbext
import tilestream as ts
from conftest import run_fresh


def random_tiles(rng, tiles_w, tiles_h, count):
    return ts.random_stream(rng, tiles_w, tiles_h, count)


def test_the_view_is_the_live_frame_without_a_copy(state):
    rng = random.Random(1)
    fbext.createBuffer(100, 60)
    view = fbext.frameView()
    assert (view.shape, view.format, view.itemsize, view.readonly) == ((60, 100, 4), "B", 1, True)
    array = np.asarray(view)
    assert array.ctypes.data == state.frameBuffer and not array.flags.writeable
    fbext.videoSink(random_tiles(rng, 7, 4, 40))  # the decoder writes; the view shows it
    assert view.tobytes() == array.tobytes() == state.frame()
    picture = Image.frombuffer("RGBA", (100, 60), view, "raw", "RGBA", 0, 1)
    assert picture.tobytes() == state.frame()
    assert array[59, 99].tobytes() == state.pixel(99, 59)
    del array, picture
    view.release()


def test_the_view_cannot_be_written(state):
    fbext.createBuffer(16, 16)
    view = fbext.frameView()
    with pytest.raises(TypeError):
        view[0, 0, 0] = 1
    with pytest.raises(BufferError, match="^the frame view is read-only$"):
        fbext.toRGBInto(view.obj, 0, 0)  # a writable request to the exporter itself
    with pytest.raises(ValueError):
        np.frombuffer(view, dtype=np.uint8).setflags(write=True)
    assert state.frame() == bytes(1024)


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


PyBUF_STRIDES = 0x0008 | 0x0010
PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS = 0x0020 | PyBUF_STRIDES, 0x0040 | PyBUF_STRIDES
get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = (ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int)
is_contiguous = ctypes.pythonapi.PyBuffer_IsContiguous
is_contiguous.argtypes = (ctypes.POINTER(PyBuffer), ctypes.c_char)
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = (ctypes.POINTER(PyBuffer),)


@pytest.mark.parametrize("w, h", [(1, 7), (7, 1), (1, 1), (0, 7), (7, 0), (0, 0), (2, 2), (100, 60)])
def test_a_fortran_contiguous_request_is_granted_only_where_the_frame_is(state, w, h):
    """What CPython's PyBuffer_IsContiguous says of the frame's own layout decides: one row or
    one column of pixels is still (rows, columns, 4) in C order, not Fortran order."""
    fbext.createBuffer(w, h)
    exporter = fbext.frameView().obj
    layout = PyBuffer()
    get_buffer(exporter, layout, PyBUF_C_CONTIGUOUS)
    fortran = is_contiguous(layout, b"F")
    release_buffer(layout)
    asked = PyBuffer()
    try:
        get_buffer(exporter, asked, PyBUF_F_CONTIGUOUS)
        granted = is_contiguous(asked, b"F")
        release_buffer(asked)
    except BufferError as refusal:
        assert str(refusal) == "the frame view is not Fortran contiguous"
        granted = None
    assert granted == (True if fortran else None)
    del exporter
    assert fbext.createBuffer(16, 16) is None  # a refused request holds no export
    assert fortran == (w * h == 0 or (w, h) == (1, 1))


@pytest.mark.parametrize("holder", [
    lambda view: view,
    lambda view: np.asarray(view),
    lambda view: Image.frombuffer("RGBA", (64, 48), view, "raw", "RGBA", 0, 1),
    lambda view: view[10:20],  # a slice outlives its parent's release()
], ids=["view", "numpy array", "Pillow image", "slice"])
def test_create_buffer_refuses_while_anything_holds_the_frame(state, holder):
    fbext.createBuffer(64, 48)
    view = fbext.frameView()
    held = holder(view)
    if held is not view:
        view.release() if isinstance(held, memoryview) else None
    del view
    frame = state.frameBuffer
    for call in (lambda: fbext.createBuffer(64, 48), lambda: fbext.createBuffer(32, 32),
                 lambda: fbext.clearbuffer(32, 32)):
        with pytest.raises(BufferError, match="^the frame cannot change size while a frameView of it is held$"):
            call()
        assert (state.frameBuffer, state.frameWidth, state.frameHeight) == (frame, 64, 48)
    fbext.clearbuffer(64, 48)  # blanking in place moves nothing
    del held
    assert fbext.createBuffer(32, 32) is None


def test_release_lets_go_at_once(state):
    fbext.createBuffer(64, 48)
    with fbext.frameView() as view:
        assert view.nbytes == 64 * 48 * 4
    fbext.createBuffer(32, 32)
    view = fbext.frameView()
    view.release()
    fbext.createBuffer(16, 16)
    assert fbext.frameView().shape == (16, 16, 4)


def test_an_empty_store_gives_an_empty_view():
    script = """
import fbext
view = fbext.frameView()
print(view.shape, view.nbytes, view.tobytes())
"""
    assert run_fresh(script).stdout.strip() == "(0, 0, 4) 0 b''"


def test_a_collection_inside_frame_view_cannot_free_the_frame(state):
    """frameView's own allocations can start the collector, whose finalizers may call the module:
    the frame is pinned before them, so the view still shows a live frame."""
    fbext.createBuffer(64, 48)
    outcomes = []

    class Resizer:
        def __del__(self):
            try:
                fbext.createBuffer(32, 16)
                outcomes.append("resized")
            except BufferError:
                outcomes.append("refused")

    thresholds = gc.get_threshold()
    gc.collect()
    try:
        views = []
        for _ in range(50):
            cycle = Resizer()
            cycle.self = cycle
            del cycle
            gc.set_threshold(1, 1, 1)
            views.append(fbext.frameView())
            gc.set_threshold(*thresholds)
            view = views[-1]
            assert view.shape == (state.frameHeight, state.frameWidth, 4)
            assert view.tobytes() == state.frame()
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    assert "refused" in outcomes or "resized" in outcomes


def test_random_sequences_never_reach_freed_memory(state):
    """Views, arrays made from them and releases mixed with every call that frees, reshapes or
    writes the frame; run under the address sanitizer, a view that outlived its frame faults."""
    rng = random.Random(77)
    fbext.createBuffer(48, 32)
    held = []  # frame views and numpy arrays made from them
    streams = [random_tiles(rng, 5, 4, 6) for _ in range(16)]  # tiles outside a smaller grid are skipped

    def live():
        return [item for item in held if isinstance(item, np.ndarray) or not item_released(item)]

    for step in range(3000):
        op = 2 if len(held) > 4 else rng.randrange(9)
        if op == 0:
            held.append(fbext.frameView())
        elif op == 1 and live():
            held.append(np.asarray(rng.choice(live())))
        elif op == 2 and held:
            dropped = held.pop(rng.randrange(len(held)))
            if isinstance(dropped, memoryview) and rng.random() < 0.5:
                try:
                    dropped.release()
                except BufferError:  # an array made from it still holds it
                    pass
            del dropped
        elif op == 8:
            held.clear()
        elif op == 3:
            exported = bool(live())
            try:
                fbext.createBuffer(rng.randrange(1, 80), rng.randrange(1, 60))
                assert not exported, step
            except BufferError:
                assert exported, step
        elif op == 4:
            fbext.clearbuffer(state.frameWidth, state.frameHeight)
        elif op == 5:
            fbext.videoSink(rng.choice(streams))
        elif op == 6:
            fbext.toGreyscale(rng.randrange(2))
        else:
            frame = state.frame()
            assert all(memoryview(item).tobytes() == frame for item in live()), step
    held.clear()
    fbext.createBuffer(16, 16)


def item_released(view):
    try:
        view.nbytes
        return False
    except ValueError:
        return True
