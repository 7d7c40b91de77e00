"""Random calls of every method while Python code runs inside them: collections start often
(low thresholds, fresh reference cycles) and their callbacks call random methods; integer,
float, path and byte-string arguments run Python code while they are converted, calling the
module or moving the bytes of another argument.

After every call, top-level or nested, it checks what the fuzz targets check: the process is
alive (and the sanitizer silent), the store is consistent, every failure is an exception of an
expected kind. Where the last argument's conversion took a snapshot of the store (nothing runs
between it and the call's work), toRGBString, toRGBInto and getChanges must report exactly what
the snapshot held. On Python 3 frame views are also kept for a few calls, so that calls meet an
exported frame. Runs on Python 2.7 and 3, with fbext importable:

    stress.py [--seconds S] [--steps N] [--seed N]
"""

import argparse
import array
import gc
import os
import random
import shutil
import struct
import sys
import tempfile
import time

import fbext
import storeview
from reentry import HOW, ConvertingInt, arm, collect_after

PY2 = sys.version_info[0] == 2
HAS_BUFFER_METHOD = sys.version_info >= (3, 12)  # a Python class can then lend its buffer
# BufferError: Python 3's createBuffer while a frame view is held, and read-only canvases.
EXPECTED_ERRORS = (ValueError, TypeError, OverflowError) + (() if PY2 else (BufferError,))
MAX_DEPTH = 2  # calls made from inside calls, and from inside those


class Run(object):
    def __init__(self, rng, sandbox):
        self.rng = rng
        self.sandbox = sandbox
        self.depth = 0
        self.faults = []
        self.calls = 0
        self.compared = 0  # results compared with a snapshot
        self.held = None
        self.views = []  # frame views kept for a while (Python 3)

    # ---- argument values

    def pick(self, *weighted):
        """One of the (weight, value-or-function) pairs."""
        total = sum(weight for weight, _ in weighted)
        point = self.rng.uniform(0, total)
        for weight, value in weighted:
            point -= weight
            if point <= 0:
                break
        return value() if callable(value) else value

    def size(self, limit):
        rng = self.rng
        return self.pick((8, lambda: rng.randint(0, 100)), (1, lambda: rng.randint(0, limit)),
                         (1, lambda: rng.choice([-1, limit + 1, 5000, 2 ** 31 - 1, -2 ** 31])))

    def tile(self, count):
        rng = self.rng
        return self.pick((8, lambda: rng.randint(0, max(count, 1))),
                         (1, lambda: rng.choice([-1, count + 5, 2 ** 31 - 1])))

    def stream(self):
        rng, tiles_w, tiles_h = self.rng, max(storeview.grid()[0], 1), max(storeview.grid()[1], 1)
        units = []
        for _ in range(rng.randint(0, 12)):
            tx, ty = rng.randint(0, tiles_w + 1), rng.randint(0, tiles_h + 1)
            header = tx | ty << 7 | rng.choice([0, 1 << 15])
            kind = rng.randint(0, 9)
            if kind < 5:
                units.append(struct.pack("<HH", rng.randint(0, 0xFFFF), header | 1 << 14))
            elif kind < 8:
                pixels = struct.pack("<H", rng.randint(0, 0xFFFF)) * 256
                units.append(struct.pack("<HH", 0, header) + pixels)
            elif kind < 9:
                units.append(b"\xff\xff\xff\xff")
            else:
                units.append(bytes(bytearray(rng.randint(0, 255) for _ in range(rng.randint(1, 7)))))
        data = b"".join(units)
        return data[:rng.randint(0, len(data))] if rng.random() < 0.3 else data

    def chunk(self):
        rng = self.rng
        needed = rng.choice([0, 0, 0, 516, rng.randint(-5, 600)])
        size = rng.randint(0, max(needed, 0)) if rng.random() < 0.8 else rng.randint(-5, 600)
        header = struct.pack("<4i", needed, size, rng.randint(0, 2000), rng.randint(0, 2000))
        return (header + self.stream())[:rng.randint(0, 40)] if rng.random() < 0.1 else header + self.stream()

    def scale(self):
        return self.rng.choice([1.0, 1.0, 0.5, 0.25, 0.75, 0.3, 0.0625, 0.06, 2.0, 0.0, -1.0, float("nan")])

    # ---- Python code inside the call

    def action(self):
        """What Python code run inside a call does: mostly call a random method, within the
        depth limit; that call's own checks look at the store as the outer call left it."""
        def act():
            self.depth += 1  # a callback at the harness's own level arms no cycles either
            try:
                if self.depth <= MAX_DEPTH and self.rng.random() < 0.8:
                    self.call()
            except Exception as error:  # the harness's own, which a callback would only print
                self.fault("harness: %s: %s" % (type(error).__name__, error))
            finally:
                self.depth -= 1
        return act

    def converting(self, value):
        """The value, or an object that converts to it after running Python code."""
        if self.rng.random() < 0.15:
            return ConvertingNumber(value, self.action())
        return value

    def byte_string(self, content):
        """The bytes as one of the kinds the method takes, sometimes over storage that a later
        argument's conversion refills. Gives (argument, conversion action for later or None)."""
        rng = self.rng
        kinds = ["plain", "array"] + (["buffer"] if PY2 else ["bytearray", "memoryview"])
        kind = rng.choice(kinds)
        if kind == "plain":
            return content, None
        if kind == "buffer":
            # The bytes after the slice name another directory: a read past them would show.
            return buffer(content + "/../keep", 0, len(content)), None  # noqa: F821
        held = array.array("c" if PY2 else "B", content) if kind == "array" else bytearray(content)
        argument = memoryview(held) if kind == "memoryview" else held
        other = self.stream() * rng.randint(1, 50)
        refill = array.array(held.typecode, other) if isinstance(held, array.array) else other

        # Only item assignment here, no attribute lookup: move() may run from a collection that
        # started inside an attribute lookup, and 2.7 can then fail to find a type's method.
        def move():
            try:
                del held[:]
                held[0:0] = refill
            except BufferError:  # Python 3: the module holds the buffer
                pass
        return argument, move

    def snapshot_last(self, args):
        """Makes the last argument take the snapshot as it is converted, sometimes."""
        last = number_value(args[-1]) if args else None
        if self.depth or self.rng.random() < 0.5 or type(last) not in (int, float):
            return args, None
        snapshot = Snapshot()
        return args[:-1] + (ConvertingNumber(last, snapshot.take),), snapshot

    # ---- the methods

    def arguments(self, name):
        rng = self.rng
        tiles_w, tiles_h = storeview.grid()
        if name in ("createBuffer", "clearbuffer", "getBlackEdges"):
            return self.converting(self.size(1920)), self.converting(self.size(1600))
        if name in ("videoSink", "playvideo"):
            content = self.stream() if name == "videoSink" else self.chunk()
            data, move = self.byte_string(content)
            pos = self.pick((6, 0), (3, lambda: rng.randint(0, len(content))), (1, lambda: rng.choice([-1, len(content) + 1])))
            if move and rng.random() < 0.5:
                return data, ConvertingNumber(pos, move)
            return (data,) if rng.random() < 0.3 and pos == 0 else (data, self.converting(pos))
        if name == "findrechead":
            content = bytes(bytearray(rng.randint(0, 255) for _ in range(rng.choice([0, 11, 12, 12, 20]))))
            return (self.byte_string(content)[0],)
        if name == "removefiles":
            return self.removal_arguments()
        if name == "toRGBString":
            args = (self.converting(self.tile(tiles_w)), self.converting(self.tile(tiles_h)),
                    self.converting(self.tile(tiles_w)), self.converting(self.tile(tiles_h)),
                    self.converting(self.scale()))
            return args[:rng.choice([2, 3, 4, 5, 5, 5])]
        if name == "toRGBInto":
            args = (self.canvas(), self.converting(self.tile(tiles_w)), self.converting(self.tile(tiles_h)),
                    self.converting(self.tile(tiles_w)), self.converting(self.tile(tiles_h)),
                    self.converting(self.scale()), self.converting(self.tile(40)), self.converting(self.tile(40)))
            return args[:rng.choice([3, 4, 5, 6, 8, 8, 8])]
        if name == "rgbaToYUV420":
            return self.yuv_arguments()
        if name == "getChanges":
            tw = self.pick((6, lambda: rng.randint(-1, tiles_w + 1)), (2, lambda: rng.randint(0, tiles_w * tiles_h + 3)),
                           (1, 2 ** 31 - 1))
            return self.converting(self.tile(tiles_h)), self.converting(tw)
        if name == "toGreyscale":
            return tuple(self.converting(rng.choice([0, 1, 7])) for _ in range(rng.randint(0, 1)))
        if name == "getStats":
            return tuple(rng.randint(0, 9) for _ in range(rng.randint(0, 3)))
        return ()

    def canvas(self):
        """A flat or an image-shaped canvas of a random size, sometimes a held frame view (which
        is read-only)."""
        rng = self.rng
        if self.views and rng.random() < 0.1:
            return rng.choice(self.views)
        rows, cols = rng.randint(0, 300), rng.randint(0, 300)
        if rng.random() < 0.3:
            return bytearray(rows * cols * 4)
        canvas = Canvas(rows, cols)
        return canvas if HAS_BUFFER_METHOD else canvas.view

    def yuv_arguments(self):
        """A held frame view or a canvas as the source, planes for its size (sometimes a little
        short), and a rectangle that may reach past it."""
        rng = self.rng
        source = self.canvas()
        if isinstance(source, Canvas):
            rows, cols = source.rows, source.cols
        else:
            rows, cols = (source.shape[:2] if isinstance(source, memoryview) and source.ndim == 3
                          else (rng.randint(0, 40), rng.randint(0, 40)))
        width, height = cols + cols % 2, rows + rows % 2
        pitches = [width + rng.randint(0, 3), width // 2 + rng.randint(0, 3), width // 2 + rng.randint(0, 3)]
        sizes = [pitches[0] * height, pitches[1] * height // 2, pitches[2] * height // 2]
        planes = [bytearray(max(0, size - (rng.random() < 0.1))) for size in sizes]
        args = [source]
        for plane, pitch in zip(planes, pitches):
            args += [plane, self.converting(pitch)]
        rect = [self.converting(self.tile(cols)), self.converting(self.tile(rows)),
                self.converting(rng.choice([-1, self.tile(cols)])), self.converting(rng.choice([-1, self.tile(rows)]))]
        return tuple(args + rect[:rng.choice([0, 2, 4, 4])])

    def keep_or_drop_views(self, result):
        """Keeps a new frame view for a few calls, so that calls meet a frame that is exported."""
        rng = self.rng
        if result is not None and rng.random() < 0.3 and len(self.views) < 3:
            self.views.append(result)
        elif self.views and rng.random() < 0.3:
            self.views.pop(rng.randrange(len(self.views))).release()

    def removal_arguments(self):
        rng = self.rng
        target = os.path.join(self.sandbox, "d")
        name = target.encode() if not PY2 and rng.random() < 0.3 else target
        if PY2 and rng.random() < 0.5:
            name = self.byte_string(target)[0]  # a buffer slice reads as "d" only
        elif not PY2 and rng.random() < 0.2:
            name = PathLike(target, self.action())
        prehead, curhead = rng.randint(0, 6), rng.randint(0, 7)
        return name, self.converting(prehead), self.converting(curhead), self.converting(rng.choice([0, 1, 1, 2]))

    def call(self):
        name = self.rng.choice(NESTED_METHODS if self.depth else METHODS)
        args, snapshot = self.snapshot_last(self.arguments(name))
        if not self.depth:  # nested calls arm none, or the cycles would multiply
            self.arm_collections()
        self.depth += 1
        try:
            result, error = getattr(fbext, name)(*args), None
        except EXPECTED_ERRORS as caught:
            result, error = None, caught
        except Exception as caught:
            self.fault("%s%s raised %s: %s" % (name, brief(args), type(caught).__name__, caught))
            result, error = None, caught
        finally:
            self.depth -= 1
        self.calls += 1
        self.check(name, args, result, error, snapshot)
        if name == "frameView" and not self.depth:
            self.keep_or_drop_views(result)
        elif name == "frameView" and result is not None:
            result.release()

    def arm_collections(self):
        """Fresh cycles, and a collection due a few allocations later: often inside the call."""
        rng = self.rng
        self.held = None  # frees tuples of two, which must happen before collect_after()
        gc.set_threshold(1 << 30)
        for _ in range(rng.randint(0, 3)):
            arm(self.action(), rng.choice(HOW))
        self.held = collect_after(rng.choice([0, 0, 1, 2, 3, 5, 20, 700]))

    # ---- checks

    def fault(self, message):
        self.faults.append("step %d: %s" % (self.calls, message))

    def check(self, name, args, result, error, snapshot):
        problems = storeview.problems()
        if problems:
            self.fault("store inconsistent after %s: %s" % (name, problems))
        if error is None:
            shape = SHAPES[name](result)
            if shape is not True:
                self.fault("%s%s gave %s: %s" % (name, brief(args), brief(result), shape))
        if snapshot is not None and snapshot.taken and name in EXACT:
            expected = EXACT[name](snapshot, [number_value(a) for a in args])
            got = result if error is None else str(error)
            self.compared += 1
            if got != expected:
                self.fault("%s%s gave %s, the store held %s" % (name, brief(args), brief(got), brief(expected)))
        kept = sorted(os.listdir(os.path.join(self.sandbox, "keep")))
        if kept != KEEP_FILES:
            self.fault("files outside the directory given were removed: %s left" % kept)


def brief(value):
    text = repr(value)
    return text if len(text) < 120 else text[:120] + "..."


class ConvertingNumber(ConvertingInt):
    """Converts as an integer or as a float, running `action` first."""

    def __float__(self):
        self.action()
        return float(self.value)


class Canvas(object):
    """An image canvas of rows x cols pixels over a bytearray, as a viewer paints into."""

    def __init__(self, rows, cols):
        self.store = bytearray(rows * cols * 4)
        self.rows, self.cols = rows, cols
        self.view = memoryview(self.store).cast("B", (rows, cols, 4)) if rows * cols else memoryview(self.store)

    def __buffer__(self, flags):  # Python 3.12 and later call this as the buffer is taken
        return self.view

    def __repr__(self):
        return "<canvas %dx%d>" % (self.cols, self.rows)


class PathLike(object):
    def __init__(self, path, action):
        self.path, self.action = path, action

    def __fspath__(self):
        self.action()
        return self.path


def number_value(argument):
    return argument.value if isinstance(argument, ConvertingInt) else argument


class Snapshot(object):
    """The store as the last argument's conversion saw it: nothing runs between that and the
    call's work, so a sound call reports exactly this."""

    taken = False

    def take(self):
        with storeview.Paused():
            self.dims = storeview.dims()
            self.frame = storeview.frame()
            self.map = storeview.changed_map()
        self.taken = True


def expected_runs(snapshot, args):
    ty, tw = args
    tiles_w, tiles_h = snapshot.dims[2:]
    if not 0 <= ty < tiles_h:
        return "args are out of range"
    first = ty * tiles_w
    stretch = snapshot.map[first:first + tw] if tw > 0 else b""
    runs, start = [], None
    for i, entry in enumerate(bytearray(stretch) + bytearray(1)):
        if entry == 1 and start is None:
            start = i
        elif entry != 1 and start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def expected_readout(snapshot, args):
    """Full-size readouts only; None (not compared) for a shrink."""
    tx, ty, w, h, scale = (list(args) + [1, 1, 1.0][len(args) - 2:])[:5]
    width, height, tiles_w, tiles_h = snapshot.dims
    if not (0 <= tx < tiles_w and 0 <= ty < tiles_h):
        return "top-left x,y out of range"
    if not 1 <= w <= tiles_w:
        return "width out of range"
    if not 1 <= h <= tiles_h:
        return "height out of range"
    scale = min(scale, 1.0)
    if not scale * 16 >= 1:
        return "scale out of range: a tile must keep at least one pixel (scale >= 0.0625)"
    w, h = min(w, tiles_w - tx), min(h, tiles_h - ty)
    if struct.unpack("f", struct.pack("f", scale))[0] * 16 < 16:
        return EXPECTED_SHRINK
    rows = []
    x0, nw = tx * 16, w * 16
    inside = max(0, min(nw, width - x0))
    for y in range(ty * 16, ty * 16 + h * 16):
        row = snapshot.frame[(y * width + x0) * 4:(y * width + x0 + inside) * 4] if y < height else b""
        rows.append(row + b"\0" * (nw * 4 - len(row)))
    return (b"".join(rows), (nw, h * 16))


class _Matching(object):
    """Equal to any result that `accepts`: stands for one whose content another suite checks."""

    def __init__(self, accepts, text):
        self.accepts, self.text = accepts, text

    def __eq__(self, other):
        return self.accepts(other)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return self.text


EXPECTED_SHRINK = _Matching(lambda other: isinstance(other, tuple), "<a shrunk readout>")
EXACT = {"getChanges": expected_runs, "toRGBString": expected_readout}


def expected_into(snapshot, args):
    """The tile checks of toRGBString, then the place; for a full-size success the canvas must
    hold the snapshot's pixels at the place."""
    canvas = args[0].view if isinstance(args[0], Canvas) else args[0]
    tile_args = (list(args[1:6]) + [1, 1, 1.0][len(args[1:6]) - 2:])[:5]
    place = (list(args[6:8]) + [0, 0])[:2]
    readout = expected_readout(snapshot, tile_args)
    if isinstance(canvas, memoryview) and canvas.readonly:
        return INTO_REFUSED  # the buffer is refused before any check
    if isinstance(readout, str):
        return readout
    tx, ty, w, h, scale = tile_args
    tiles_w, tiles_h = snapshot.dims[2:]
    side = 16 if scale >= 1.0 else int(struct.unpack("f", struct.pack("f", scale))[0] * 16)
    nw, nh = min(w, tiles_w - tx) * side, min(h, tiles_h - ty) * side
    x, y = place
    if x < 0 or y < 0:
        return "canvas x,y out of range"
    image = isinstance(canvas, memoryview) and canvas.ndim == 3
    cols = canvas.shape[1] if image else nw
    store = canvas.obj if isinstance(canvas, memoryview) else canvas
    rows = len(store) // (cols * 4) if cols else 0
    if x + nw > cols or y + nh > rows:
        return "the rectangle does not fit the canvas at x,y"
    if readout is not EXPECTED_SHRINK:
        pixels = readout[0]
        for r in range(nh):
            start = ((y + r) * cols + x) * 4
            if bytes(store[start:start + nw * 4]) != pixels[r * nw * 4:(r + 1) * nw * 4]:
                return "canvas row %d differs from the frame" % r
    return (nw, nh)


# A read-only canvas: the buffer protocol's own BufferError, whatever its message.
INTO_REFUSED = _Matching(lambda other: isinstance(other, str), "<refused: read-only>")


def view_shape(result):
    if not isinstance(result, memoryview) or not result.readonly:
        return "not a read-only memoryview"
    width, height = storeview.dims()[:2]
    if result.shape != (height, width, 4) or result.tobytes() != storeview.frame():
        return "not the live frame"
    return True


def is_ints(value, count):
    return isinstance(value, tuple) and len(value) == count and all(type(v) is int for v in value)


def readout_shape(result):
    if not (isinstance(result, tuple) and len(result) == 2 and is_ints(result[1], 2)):
        return "not (pixels, (w, h))"
    pixels, (nw, nh) = result
    return True if isinstance(pixels, bytes) and len(pixels) == nw * nh * 4 else "pixels do not fill w x h"


def runs_shape(result):
    if not (isinstance(result, list) and all(is_ints(run, 2) for run in result)):
        return "not a list of (start, length)"
    ends = [-1]
    for start, length in result:
        if length < 1 or start <= ends[-1]:
            return "runs out of order, empty or touching"
        ends.append(start + length)
    return True


def removal_shape(result):
    return True if (isinstance(result, tuple) and len(result) == 2 and type(result[1]) is int
                    and isinstance(result[0], (str, bytes))) else "not (path, count)"


def none_shape(result):
    return True if result is None else "not None"


def ints_shape(count):
    return lambda result: True if is_ints(result, count) else "not %d integers" % count


SHAPES = {
    "createBuffer": none_shape, "clearbuffer": none_shape, "setChangedArray": none_shape,
    "toGreyscale": none_shape, "videoSink": ints_shape(2), "playvideo": ints_shape(2),
    "record": ints_shape(2), "findrechead": ints_shape(3), "removefiles": removal_shape,
    "toRGBString": readout_shape, "getChanges": runs_shape, "getStats": ints_shape(2),
    "getBlackEdges": ints_shape(4),
}
if not PY2:  # the buffer protocol's methods
    SHAPES.update({"toRGBInto": ints_shape(2), "frameView": view_shape, "rgbaToYUV420": none_shape,
                   "tileRecords": lambda result: True if isinstance(result, bytes) else "not bytes"})
    EXACT["toRGBInto"] = expected_into
METHODS = sorted(SHAPES)
# Inside a call, the methods that replace or change what the outer call may be working on come
# up more often.
NESTED_METHODS = METHODS + ["createBuffer", "clearbuffer", "toRGBString", "getChanges"] * 3
KEEP_FILES = ["%d.out" % n for n in range(7)]


def make_sandbox():
    root = tempfile.mkdtemp(prefix="fbext-stress-")
    for sub in ("d", "keep"):
        os.mkdir(os.path.join(root, sub))
    for name in KEEP_FILES:
        open(os.path.join(root, "keep", name), "w").close()
    return root


def refill_targets(sandbox):
    for name in KEEP_FILES:
        open(os.path.join(sandbox, "d", name), "w").close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--steps", type=int, default=10 ** 9)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.SystemRandom().randint(0, 2 ** 32 - 1)
    print("stress: Python %d.%d, seed %d" % (sys.version_info[0], sys.version_info[1], seed))
    sys.stdout.flush()
    sandbox = make_sandbox()
    saved = gc.get_threshold()
    run = Run(random.Random(seed), sandbox)
    deadline = time.time() + options.seconds
    try:
        fbext.createBuffer(64, 48)
        steps = 0
        while steps < options.steps and time.time() < deadline and not run.faults:
            if steps % 50 == 0:
                refill_targets(sandbox)
            run.call()
            steps += 1
    finally:
        gc.set_threshold(*saved)
        shutil.rmtree(sandbox)
    for fault in run.faults[:10]:
        print("FAULT " + fault)
    print("stress: %d steps, %d calls in all, %d compared with a snapshot, %d faults (seed %d)"
          % (steps, run.calls, run.compared, len(run.faults), seed))
    return 1 if run.faults else 0


if __name__ == "__main__":
    sys.exit(main())
