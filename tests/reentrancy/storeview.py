"""The module's frame store and decoder state, read through ctypes, and the rules that keep it
consistent. Runs on Python 2.7 and 3; `fbext` must be importable."""

import ctypes
import gc

import fbext

_LIB = ctypes.CDLL(fbext.__file__)
MAX_WIDTH_PX, MAX_HEIGHT_PX = 1920, 1600
RAW_RECORD_BYTES = 516


def _int(name):
    return ctypes.c_int32.in_dll(_LIB, name).value


def _pointer(name):
    return ctypes.c_void_p.in_dll(_LIB, name).value


def grid():
    """(tilesWidth, tilesHeight)."""
    return _int("tilesWidth"), _int("tilesHeight")


def dims():
    """(frameWidth, frameHeight, tilesWidth, tilesHeight)."""
    return (_int("frameWidth"), _int("frameHeight")) + grid()


def changed_map():
    count = _int("tilesWidth") * _int("tilesHeight")
    return ctypes.string_at(_pointer("changedArray"), count) if count else b""


def set_changed_map(data):
    assert len(data) == _int("tilesWidth") * _int("tilesHeight")
    ctypes.memmove(_pointer("changedArray"), data, len(data))


def frame():
    """The framebuffer: frameWidth x frameHeight pixels of R, G, B, A."""
    size = _int("frameWidth") * _int("frameHeight") * 4
    return ctypes.string_at(_pointer("frameBuffer"), size) if size else b""


def set_frame(data):
    assert len(data) == _int("frameWidth") * _int("frameHeight") * 4
    ctypes.memmove(_pointer("frameBuffer"), data, len(data))


class Paused(object):
    """No collection inside the block: reading several variables through ctypes makes objects,
    and a collection's callbacks could change the store between two of the reads."""

    def __enter__(self):
        self.was_enabled = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.was_enabled:
            gc.enable()
        return False


def problems():
    """What breaks the store's rules, as text; empty when the store is consistent."""
    with Paused():
        return _problems()


def _problems():
    width, height, tiles_w, tiles_h = dims()
    found = []
    if not (0 <= width <= MAX_WIDTH_PX and 0 <= height <= MAX_HEIGHT_PX):
        found.append("frame size %dx%d out of range" % (width, height))
    if (tiles_w, tiles_h) != ((width + 15) // 16, (height + 15) // 16):
        found.append("grid %dx%d does not fit the frame %dx%d" % (tiles_w, tiles_h, width, height))
    if tiles_w * tiles_h and not (_pointer("frameBuffer") and _pointer("changedArray")):
        found.append("a %dx%d grid without its buffers" % (tiles_w, tiles_h))
    elif changed_map().strip(b"\0\1"):
        found.append("changed-tile map holds values other than 0 and 1")
    if _int("tempSize1") < 0 or _int("tempSize2") < 0:
        found.append("negative scratch size")
    needed, size = _int("leftoverDataNeeded"), _int("leftoverDataSize")
    if not ((needed, size) == (0, 0) or (0 < needed <= RAW_RECORD_BYTES and 0 <= size <= needed)):
        found.append("carry-over %d of %d" % (size, needed))
    return found
