"""A seeded fuzzer of the canvas path (Python 3): toRGBInto with random arguments into canvases of
many kinds (numpy arrays of several item types and shapes, bytearray, memoryview casts, mmap,
read-only and non-contiguous ones, the frame view), and random buffer requests to the frame
view's exporter, interleaved with calls that decode, grey, resize and blank the frame.

Every toRGBInto (in either byte order) is checked against toRGBString of the same rectangle:
the canvas must hold the same pixels at the place and be untouched elsewhere, and a refused call must leave it untouched,
with the exception the checks' order gives. Every frame-view request is checked against what
CPython's own PyBuffer_IsContiguous says of the layout handed out. Meant for the sanitizer build:

    canvas_fuzz.py [--seconds S] [--seed N]
"""

import argparse
import ctypes
import mmap
import random
import struct
import sys
import time

import numpy as np

import fbext

LIB = ctypes.CDLL(fbext.__file__)
SCALES = [1.0, 1.0, 0.5, 0.75, 0.25, 0.3, 15 / 16, 1 / 16, 0.0625, 0.06, 2.0, 0.0, -1.0, float("nan")]


def frame_dims():
    return ctypes.c_int32.in_dll(LIB, "frameWidth").value, ctypes.c_int32.in_dll(LIB, "frameHeight").value


def tiles_dims():
    return ctypes.c_int32.in_dll(LIB, "tilesWidth").value, ctypes.c_int32.in_dll(LIB, "tilesHeight").value


def frame_bytes():
    w, h = frame_dims()
    address = ctypes.c_void_p.in_dll(LIB, "frameBuffer").value
    return ctypes.string_at(address, w * h * 4) if w * h else b""


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


GET_BUFFER = ctypes.pythonapi.PyObject_GetBuffer
GET_BUFFER.argtypes = (ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int)
IS_CONTIGUOUS = ctypes.pythonapi.PyBuffer_IsContiguous
IS_CONTIGUOUS.argtypes = (ctypes.POINTER(Py_buffer), ctypes.c_char)
RELEASE = ctypes.pythonapi.PyBuffer_Release
RELEASE.argtypes = (ctypes.POINTER(Py_buffer),)
WRITABLE, FORMAT, ND = 0x0001, 0x0004, 0x0008
STRIDES = 0x0010 | ND
C_CONTIGUOUS, F_CONTIGUOUS, ANY_CONTIGUOUS = 0x0020 | STRIDES, 0x0040 | STRIDES, 0x0080 | STRIDES
INDIRECT = 0x0100 | STRIDES
REFUSED = "refused by its exporter"
REQUEST_BITS = [WRITABLE, FORMAT, ND, STRIDES, C_CONTIGUOUS, F_CONTIGUOUS, ANY_CONTIGUOUS, INDIRECT]


def with_defaults(args):
    """toRGBInto's arguments after the canvas, the omitted ones as their defaults."""
    return list(args) + [1, 1, 1.0, 0, 0][len(args) - 2:]


class Fuzz:
    def __init__(self, rng):
        self.rng = rng
        self.faults = []
        self.views = []  # frame views held for a while
        self.intos = 0
        self.written = 0  # calls that wrote pixels

    def fault(self, text):
        self.faults.append(text)

    # ---- canvases

    def canvas(self, rows, cols):
        """A canvas, and how to read it: (argument, read(), geometry), where geometry is what a
        sound call sees, ("image", row pixels, rows) or ("flat", bytes); REFUSED for one whose
        exporter must refuse a writable C-contiguous request; or the exception type the call
        must raise before any other check."""
        rng = self.rng
        kind = rng.randrange(16)
        if kind == 0:
            array = np.full((rows, cols, 4), 0xA5, np.uint8)
            return array, array.tobytes, ("image", cols, rows)
        if kind == 1:
            array = np.full((rows, cols), 0xA5A5A5A5, np.uint32)
            return array, array.tobytes, ("image", cols, rows)
        if kind == 2:
            array = np.full((rows, cols, 2, 2), 0xA5, np.uint8)  # 4-byte pixels in two more dimensions
            return array, array.tobytes, ("image", cols, rows)
        if kind == 3:
            array = np.full((rows, cols, 1), 0xA5A5A5A5, np.uint32)
            return array, array.tobytes, ("image", cols, rows)
        if kind == 4:
            store = bytearray(b"\xa5" * (rows * cols * 4 + rng.choice([0, 0, 1, 3, 64])))
            return store, lambda: bytes(store), ("flat", len(store))
        if kind == 5:
            store = bytearray(b"\xa5" * (rows * cols * 4))
            view = memoryview(store).cast("B", (rows, cols, 4)) if rows * cols else memoryview(store)
            return view, lambda: bytes(store), (("image", cols, rows) if rows * cols else ("flat", 0))
        if kind == 6:
            store = bytearray(b"\xa5" * (rows * cols * 4))
            view = memoryview(store).cast("I", (rows, cols)) if rows * cols else memoryview(store)
            return view, lambda: bytes(store), (("image", cols, rows) if rows * cols else ("flat", 0))
        if kind == 7:
            size = rows * cols * 4 or 1
            area = mmap.mmap(-1, size)
            area.write(b"\xa5" * size)
            return area, lambda: bytes(area), ("flat", size)
        if kind == 8:
            array = np.full((rows, cols, 4), 0xA5, np.uint8)
            array.setflags(write=False)
            return array, array.tobytes, REFUSED
        if kind == 9:
            array = np.full((rows, cols * 2, 4), 0xA5, np.uint8)[:, ::2]  # every second pixel
            contiguous = array.flags.c_contiguous
            return array, array.tobytes, (("image", cols, rows) if contiguous else REFUSED)
        if kind == 10:
            store = bytearray(b"\xa5" * (rows * cols * 8 + 8))
            return memoryview(store)[::2], lambda: bytes(store), REFUSED
        if kind == 11:
            array = np.full((rows, cols, 3), 0xA5, np.uint8)
            return array, array.tobytes, ValueError
        if kind == 12:
            data = b"\xa5" * (rows * cols * 4)
            return data, lambda: data, REFUSED
        if kind == 13:
            size = rows * cols * 4 or 1
            area = mmap.mmap(-1, size, prot=mmap.PROT_READ)
            return area, lambda: bytes(area), REFUSED
        if kind == 14 and self.views:
            view = rng.choice(self.views)
            return view, view.tobytes, REFUSED
        array = np.full(rows * cols, 0xA5A5A5A5, np.uint32)  # flat, 4-byte items
        return array, array.tobytes, ("flat", array.nbytes)

    # ---- toRGBInto against toRGBString

    def into(self):
        rng = self.rng
        tiles_w, tiles_h = tiles_dims()
        if rng.random() < 0.7:  # within range, so that most calls get to write
            args = [rng.randrange(max(tiles_w, 1)), rng.randrange(max(tiles_h, 1)), rng.randint(1, max(tiles_w, 1)),
                    rng.randint(1, max(tiles_h, 1)), rng.choice(SCALES[:8]), rng.randint(0, 40), rng.randint(0, 40)]
        else:
            tile = lambda count: rng.choice([0, 1, rng.randint(0, max(count, 1)), count - 1, count, -1, 2 ** 31 - 1])
            args = [tile(tiles_w), tile(tiles_h), rng.choice([1, 2, rng.randint(1, max(tiles_w, 1)), tiles_w, 0, -3]),
                    rng.choice([1, 2, rng.randint(1, max(tiles_h, 1)), tiles_h, 0]), rng.choice(SCALES),
                    rng.choice([0, 1, 5, rng.randint(0, 140), -1, 2 ** 31 - 1]),
                    rng.choice([0, 1, 7, rng.randint(0, 120), -2])]
        args = args[:rng.choice([2, 3, 4, 5, 7, 7, 7])]
        if len(args) == 7 and rng.random() < 0.4:
            args.append(rng.choice(["BGRA", "RGBA"]))
            if rng.random() < 0.6:
                args.append(rng.choice(["replicate", "shift"]))
        canvas, read, geometry = self.canvas(*self.canvas_size(args))
        before = read()
        expected = self.expected_into(canvas, args, geometry)
        try:
            got = fbext.toRGBInto(canvas, *args)
        except (ValueError, BufferError, OverflowError) as error:
            got = error
        self.intos += 1
        after = read()
        label = "toRGBInto(%s, %s)" % (type(canvas).__name__, ", ".join(map(repr, args)))
        if expected[0] == "written":
            _, (nw, nh), pixels, cols = expected
            if got != (nw, nh):
                self.fault("%s gave %r, toRGBString %r" % (label, got, (nw, nh)))
                return
            self.written += 1
            x, y = with_defaults(args)[5:7]
            if args[7:8] == ["BGRA"]:  # red and blue change places
                pixels = bytearray(pixels)
                pixels[0::4], pixels[2::4] = pixels[2::4], pixels[0::4]
            want = bytearray(before)
            for r in range(nh):
                start = ((y + r) * cols + x) * 4
                want[start:start + nw * 4] = pixels[r * nw * 4:(r + 1) * nw * 4]
            if after != bytes(want):
                self.fault("%s wrote other bytes than toRGBString's at the place, or outside it" % label)
        else:
            _, kind, message = expected
            if not isinstance(got, kind) or (message and str(got) != message):
                self.fault("%s gave %r, expected %s %r" % (label, got, kind.__name__, message))
            if after != before:
                self.fault("%s failed but changed the canvas" % label)
        release = getattr(canvas, "release", None)
        if isinstance(canvas, memoryview) and not any(canvas is v for v in self.views):
            release()  # BufferError here if the call kept its export
        elif isinstance(canvas, mmap.mmap):
            canvas.close()

    def canvas_size(self, args):
        """(rows, cols): mostly just large enough for the result at its place, or a little more."""
        rng = self.rng
        try:
            nw, nh = fbext.toRGBString(*args[:5])[1]
        except ValueError:
            nw = nh = None
        if nw is None or rng.random() < 0.3:
            return rng.choice([0, 1, 2, 15, 16, 17, 40, 100]), rng.choice([0, 1, 3, 16, 33, 64, 130])
        x, y = (max(v, 0) for v in with_defaults(args)[5:7])
        if x > 2000 or y > 2000:
            x = y = 0
        return y + nh + rng.choice([0, 0, 1, 3]) - rng.choice([0, 0, 0, 1]), x + nw + rng.choice([0, 0, 1, 5])

    def expected_into(self, canvas, args, geometry):
        """("written", (nw, nh), pixels, row pixels) for a sound call, else ("refused", exception
        type, message or None)."""
        # The exporter's own refusal comes first, as it gives it (numpy: ValueError).
        probe = Py_buffer()
        try:
            GET_BUFFER(canvas, probe, WRITABLE | C_CONTIGUOUS)
            RELEASE(probe)
        except (BufferError, ValueError) as refusal:
            if geometry != REFUSED:
                self.fault("%s refused a writable C-contiguous request: %s" % (type(canvas).__name__, refusal))
            return "refused", type(refusal), str(refusal)
        if geometry == REFUSED:
            self.fault("%s granted a writable C-contiguous request" % type(canvas).__name__)
        if isinstance(geometry, type):
            return "refused", geometry, None
        # The expansion, when given, reads toRGBString's the same way.
        tile_args = args[:5] if len(args) < 9 else with_defaults(args)[:5] + args[8:]
        try:
            pixels, (nw, nh) = fbext.toRGBString(*tile_args)
        except ValueError as error:
            return "refused", ValueError, str(error)
        x, y = with_defaults(args)[5:7]
        if x < 0 or y < 0:
            return "refused", ValueError, "canvas x,y out of range"
        if geometry[0] == "image":
            cols, rows = geometry[1:]
        else:  # flat: rows exactly as wide as the result
            cols, rows = nw, geometry[1] // (nw * 4)
        if x + nw > cols or y + nh > rows:
            return "refused", ValueError, "the rectangle does not fit the canvas at x,y"
        return "written", (nw, nh), pixels, cols

    # ---- the frame view's exporter

    def request(self):
        """A random buffer request to the exporter, checked against the layout it hands out."""
        rng = self.rng
        flags = 0
        for bit in rng.sample(REQUEST_BITS, rng.randint(0, 3)):
            flags |= bit
        exporter = fbext.frameView().obj
        w, h = frame_dims()
        view = Py_buffer()
        try:
            GET_BUFFER(exporter, view, flags)
        except BufferError as error:
            fortran_asked = flags & F_CONTIGUOUS == F_CONTIGUOUS
            refusable = (flags & WRITABLE) or (fortran_asked and not (w * h == 0 or (w, h) == (1, 1)))
            if not refusable:
                self.fault("request %#x refused on %dx%d: %s" % (flags, w, h, error))
            return
        try:
            self.check_view(view, flags, w, h)
        finally:
            RELEASE(view)

    def check_view(self, view, flags, w, h):
        label = "request %#x on %dx%d" % (flags, w, h)
        if flags & WRITABLE or not view.readonly:
            self.fault(label + ": granted a writable view")
        if view.len != w * h * 4 or view.itemsize != 1:
            self.fault(label + ": len %d, itemsize %d" % (view.len, view.itemsize))
        if ctypes.string_at(view.buf, view.len) != frame_bytes():
            self.fault(label + ": not the frame's bytes")
        if flags & ND:
            shape = [view.shape[i] for i in range(view.ndim)]
            if shape != [h, w, 4]:
                self.fault(label + ": shape %s" % shape)
        for order, asked in ((b"C", C_CONTIGUOUS), (b"F", F_CONTIGUOUS), (b"A", ANY_CONTIGUOUS)):
            if flags & asked == asked and not IS_CONTIGUOUS(view, order):
                self.fault(label + ": granted, but not %s-contiguous" % order.decode())

    # ---- interleaved calls

    def other(self):
        rng = self.rng
        choice = rng.randrange(8)
        try:
            if choice == 0:
                fbext.createBuffer(rng.choice([0, 1, 15, 16, 17, 64, 100, 333]), rng.choice([0, 1, 16, 31, 48, 100, 250]))
            elif choice == 1:
                fbext.clearbuffer(*frame_dims())
            elif choice == 2:
                self.decode()
            elif choice == 3:
                fbext.toGreyscale(rng.randint(0, 1))
            elif choice == 4 and len(self.views) < 3:
                self.views.append(fbext.frameView())
            elif choice == 5 and self.views:
                self.views.pop(rng.randrange(len(self.views))).release()
            elif choice == 6:
                tiles_w, tiles_h = tiles_dims()
                if tiles_h:
                    fbext.getChanges(rng.randrange(tiles_h), tiles_w)
            else:
                self.request()
        except BufferError:  # createBuffer while a view is held
            if not self.views:
                self.fault("BufferError with no frame view held")

    def decode(self):
        rng = self.rng
        tiles_w, tiles_h = tiles_dims()
        units = []
        for _ in range(rng.randint(1, 30)):
            header = rng.randrange(max(tiles_w, 1)) | rng.randrange(max(tiles_h, 1)) << 7
            if rng.random() < 0.5:
                units.append(struct.pack("<HH", rng.randrange(0x10000), header | 1 << 14))
            else:
                units.append(struct.pack("<HH", 0, header) + bytes(rng.randrange(256) for _ in range(512)))
        fbext.videoSink(b"".join(units))

    def step(self):
        if self.rng.random() < 0.6:
            self.into()
        else:
            self.other()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.SystemRandom().randint(0, 2 ** 32 - 1)
    print("canvas fuzz: seed %d" % seed)
    sys.stdout.flush()
    fuzz = Fuzz(random.Random(seed))
    fbext.createBuffer(100, 60)
    deadline = time.time() + options.seconds
    steps = 0
    while time.time() < deadline and not fuzz.faults:
        fuzz.step()
        steps += 1
    for view in fuzz.views:
        view.release()
    for fault in fuzz.faults[:10]:
        print("FAULT " + fault)
    print("canvas fuzz: %d steps, %d toRGBInto calls (%d wrote pixels), %d faults (seed %d)"
          % (steps, fuzz.intos, fuzz.written, len(fuzz.faults), seed))
    return 1 if fuzz.faults else 0


if __name__ == "__main__":
    sys.exit(main())
