"""Eight threads calling the module at once, seeded and time-bounded; Python 3, and 2.7 without
the methods it lacks (toRGBInto, frameView, tileRecords). Long calls run without the interpreter
lock, so calls overlap in time; the module lock must still make each one whole. Byte strings come
in every kind the interpreter takes (byte_strings.py). Four phases, a quarter of the time each:

1. Readers on a fixed frame: every result equals the one the same call gave in a serial run
   before the threads started.
2. Writers on tiles of their own: each thread decodes whole records (live and recorded chunks)
   into the tiles it owns, among readers, getChanges, getStats and toGreyscale(0) (the colours
   are grey, so it changes nothing). Afterwards the frame equals a serial replay of every
   thread's chunks, the tiles getChanges reported (and those left) are exactly the tiles
   written, and the getStats results add up to the padding markers and stray tiles sent.
3. Every method with random arguments, createBuffer, cut records and held frame views included:
   only the expected exceptions, results of the right shape, a consistent store afterwards.
4. Byte strings whose bytes move: one thread rewrites, grows and shrinks shared byte strings of
   every kind that can move, one decodes a long one that cannot (its calls run without the
   interpreter lock, so that calls on the others wait for the module lock), and the rest decode
   the movable ones: only the expected exceptions, a consistent store afterwards, and under
   AddressSanitizer no read of freed bytes.

    threads.py [--seconds S] [--seed N] [--threads N]
"""

import argparse
import os
import random
import shutil
import struct
import sys
import tempfile
import threading
import time

import fbext
from byte_strings import KINDS, PY2, make, mover

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reentrancy"))
import storeview  # noqa: E402

BUFFER_METHODS = hasattr(fbext, "frameView")  # Python 3's; 2.7 has none
if BUFFER_METHODS:
    import numpy as np

FRAME_W, FRAME_H = 640, 480
TILES_W, TILES_H = FRAME_W // 16, FRAME_H // 16
EXPECTED = (ValueError, BufferError)


def grey565(level):
    """An RGB565 colour whose expansion has R = G = B (red and blue bits r, green bits 2r)."""
    return level << 11 | (2 * level) << 5 | level


def flat_record(tx, ty, colour):
    return struct.pack("<HH", colour, 1 << 14 | ty << 7 | tx)


def raw_record(tx, ty, rng):
    return struct.pack("<HH", 0, ty << 7 | tx) + struct.pack("<256H", *(grey565(rng.randrange(32)) for _ in range(256)))


class Run:
    def __init__(self, seed, threads, sandbox):
        self.seed, self.threads, self.sandbox = seed, threads, sandbox
        self.faults = []
        self.lock = threading.Lock()  # the harness's own lists only; never held across a module call
        self.calls = 0

    def fault(self, text):
        with self.lock:
            self.faults.append(text)

    def rng(self, phase, index):
        return random.Random("%d-%s-%d" % (self.seed, phase, index))

    def in_threads(self, phase, body, seconds):
        """Runs body(index, rng, deadline) in every thread; a harness error is a fault."""
        deadline = time.time() + seconds

        def guarded(index):
            try:
                calls = body(index, self.rng(phase, index), deadline)
                with self.lock:
                    self.calls += calls
            except Exception as error:  # noqa: BLE001 - reported as a fault
                self.fault("%s thread %d: %s: %s" % (phase, index, type(error).__name__, error))
        workers = [threading.Thread(target=guarded, args=(i,)) for i in range(self.threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        problems = storeview.problems()
        if problems:
            self.fault("store inconsistent after %s: %s" % (phase, problems))

    # ---- phase 1: readers on a fixed frame

    def reader_calls(self, rng):
        """(label, call) pairs; a call gives a comparable value and makes nothing the next one sees."""
        calls = []
        for _ in range(40):
            tx, ty = rng.randrange(TILES_W), rng.randrange(TILES_H)
            w, h, scale = rng.randint(1, TILES_W), rng.randint(1, TILES_H), rng.choice([1.0, 0.5, 0.75, 0.25, 0.0625])
            calls.append(("toRGBString%r" % ((tx, ty, w, h, scale),),
                          lambda a=(tx, ty, w, h, scale): fbext.toRGBString(*a)))
            if BUFFER_METHODS:
                calls.append(("toRGBInto%r" % ((tx, ty, w, h, scale),),
                              lambda a=(tx, ty, w, h, scale): into_bytes(*a)))
        calls.append(("toRGBString whole", lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H)))
        calls.append(("toRGBString whole 0.5", lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 0.5)))
        for w, h in ((FRAME_W, FRAME_H), (300, 200), (16, 16)):
            calls.append(("getBlackEdges%r" % ((w, h),), lambda a=(w, h): fbext.getBlackEdges(*a)))
        if BUFFER_METHODS:
            calls.append(("toRGBInto whole 0.5", lambda: into_bytes(0, 0, TILES_W, TILES_H, 0.5)))
            calls.append(("frameView", lambda: view_bytes()))
            calls.append(("tileRecords", fbext.tileRecords))
        calls.append(("record", fbext.record))
        calls.append(("getStats", fbext.getStats))
        calls.append(("getChanges", lambda: fbext.getChanges(rng.randrange(TILES_H), TILES_W)))
        calls.append(("findrechead", lambda: fbext.findrechead(struct.pack("<3I", 7, 300, 60))))
        return calls

    def readers(self, seconds):
        paint_fixed_frame()
        calls = self.reader_calls(random.Random("%d-readers" % self.seed))
        serial = [call() for _, call in calls]

        def body(index, rng, deadline):
            directory = os.path.join(self.sandbox, "r%d" % index)
            os.mkdir(directory)
            removal = fbext.removefiles(directory, 3, 6, 1)
            done = 0
            while time.time() < deadline:
                k = rng.randrange(len(calls))
                got = calls[k][1]()
                if got != serial[k]:
                    self.fault("readers: %s gave another result than in the serial run" % calls[k][0])
                if fbext.removefiles(directory, 3, 6, 1) != removal:
                    self.fault("readers: removefiles gave another result")
                done += 2
            return done
        self.in_threads("readers", body, seconds)

    # ---- phase 2: writers on tiles of their own

    def writers(self, seconds):
        fbext.createBuffer(FRAME_W, FRAME_H)
        fbext.getStats()
        sent = [[] for _ in range(self.threads)]  # (kind, bytes) per thread, in order
        reported = [set() for _ in range(self.threads)]
        stats = [[0, 0] for _ in range(self.threads)]

        def body(index, rng, deadline):
            owned = [(tx, ty) for ty in range(TILES_H) for tx in range(TILES_W) if (tx + ty * TILES_W) % self.threads == index]
            done = 0
            while time.time() < deadline:
                op = rng.randrange(10 if BUFFER_METHODS else 9)
                if op < 4:
                    chunk = writer_chunk(rng, owned)
                    recorded = rng.random() < 0.3
                    kind = rng.choice(KINDS)
                    if recorded:
                        result = fbext.playvideo(make(kind, struct.pack("<4i", 0, 0, FRAME_W, FRAME_H) + chunk)[0])
                        if result != (FRAME_W, FRAME_H):
                            self.fault("writers: playvideo gave %r" % (result,))
                    else:
                        result = fbext.videoSink(make(kind, chunk)[0])
                        if result != (0, 0):
                            self.fault("writers: videoSink gave %r" % (result,))
                    sent[index].append(chunk)
                elif op == 4:
                    ty = rng.randrange(TILES_H)
                    for start, length in fbext.getChanges(ty, TILES_W):
                        reported[index].update((tx, ty) for tx in range(start, start + length))
                elif op == 5:
                    padding, bogus = fbext.getStats()
                    stats[index][0] += padding
                    stats[index][1] += bogus
                elif op == 6:
                    fbext.toGreyscale(0)
                elif op == 7:
                    if fbext.record() != (0, 0):
                        self.fault("writers: a carry-over was left by whole records")
                elif op == 8:
                    pixels, size = fbext.toRGBString(0, 0, TILES_W, TILES_H, rng.choice([1.0, 0.5]))
                    if len(pixels) != size[0] * size[1] * 4:
                        self.fault("writers: toRGBString gave %d bytes for %r" % (len(pixels), size))
                else:
                    with fbext.frameView() as view:
                        if view.shape != (FRAME_H, FRAME_W, 4):
                            self.fault("writers: frame view of shape %r" % (view.shape,))
                done += 1
            return done
        self.in_threads("writers", body, seconds)
        self.check_writers(sent, reported, stats)

    def check_writers(self, sent, reported, stats):
        frame = storeview.frame()
        left = set()
        for ty in range(TILES_H):
            for start, length in fbext.getChanges(ty, TILES_W):
                left.update((tx, ty) for tx in range(start, start + length))
        padding, bogus = fbext.getStats()
        padding += sum(s[0] for s in stats)
        bogus += sum(s[1] for s in stats)
        written = set()
        fbext.createBuffer(FRAME_W, FRAME_H)
        for chunks in sent:
            for chunk in chunks:
                fbext.videoSink(chunk)
                written.update(tiles_of(chunk))
        if storeview.frame() != frame:
            self.fault("writers: the frame differs from a serial replay of the same chunks")
        if set().union(left, *reported) != written:
            self.fault("writers: tiles reported changed differ from the tiles written")
        chunks = sum(len(c) for c in sent)
        if (padding, bogus) != (chunks, chunks):  # one padding marker and one stray tile a chunk
            self.fault("writers: getStats added up to %r for %d chunks" % ((padding, bogus), chunks))

    # ---- phase 3: every method, random arguments

    def everything(self, seconds):
        def body(index, rng, deadline):
            views = []
            directory = os.path.join(self.sandbox, "e%d" % index)
            os.mkdir(directory)
            done = 0
            while time.time() < deadline:
                done += 1
                name, args = random_call(rng, directory)
                try:
                    result = getattr(fbext, name)(*args)
                except EXPECTED:
                    result = None
                if name == "frameView" and result is not None:
                    views.append(result)
                if views and rng.random() < 0.3:
                    views.pop(rng.randrange(len(views))).release()
            for view in views:
                view.release()
            return done
        self.in_threads("everything", body, seconds)

    # ---- phase 4: byte strings whose bytes move

    def moving(self, seconds):
        fbext.createBuffer(FRAME_W, FRAME_H)
        shared = shared_byte_strings(self.rng("moving", 0))
        movers = [move for _, move in shared if move]
        movable = [given for given, move in shared if move]

        def body(index, rng, deadline):
            done = 0
            while time.time() < deadline:
                done += 1
                if index == 0:  # whenever a call lets the interpreter lock go, this may run
                    try:
                        rng.choice(movers)()
                    except BufferError:  # Python 3, while a call holds the bytes
                        pass
                elif index == 1:
                    fbext.videoSink(shared[0][0])
                else:
                    try:
                        rng.choice([fbext.videoSink, fbext.playvideo])(rng.choice(movable))
                    except ValueError:  # playvideo of records read as a header
                        pass
            return done
        self.in_threads("moving", body, seconds)


def paint_fixed_frame():
    """A frame of random grey tiles inside a black border (so that getBlackEdges finds one)."""
    rng = random.Random(5)
    fbext.createBuffer(FRAME_W, FRAME_H)
    records = [raw_record(tx, ty, rng) for ty in range(2, TILES_H - 1) for tx in range(1, TILES_W - 3)]
    fbext.videoSink(b"".join(records))
    for ty in range(TILES_H):
        fbext.getChanges(ty, TILES_W)
    fbext.getStats()


SHARED_BYTES = 300000  # long enough that a call on bytes that stay put runs without the interpreter lock


def shared_byte_strings(rng):
    """(byte string, what moves its bytes or None) of each kind, first the one that cannot move,
    whose calls run without the interpreter lock, so that calls on the others wait for them."""
    def contents():
        records, length = [], 0
        while length < SHARED_BYTES:
            tx, ty = rng.randrange(TILES_W), rng.randrange(TILES_H)
            records.append(flat_record(tx, ty, rng.randrange(0x10000)) if rng.random() < 0.5 else raw_record(tx, ty, rng))
            length += len(records[-1])
        return b"".join(records)[:SHARED_BYTES]
    shared = []
    for kind in KINDS:
        both = [contents(), contents()]
        given, target = make(kind, both[0])
        shared.append((given, target is not None and mover(target, both)))
    return shared


def into_bytes(tx, ty, w, h, scale):
    """toRGBInto into a fresh canvas one pixel larger each way, at (1, 1): its bytes and size."""
    side = 16 if scale >= 1 else int(scale * 16)
    canvas = np.zeros((h * side + 1, w * side + 1, 4), np.uint8)
    size = fbext.toRGBInto(canvas, tx, ty, w, h, scale, 1, 1)
    return size, canvas.tobytes()


def view_bytes():
    with fbext.frameView() as view:
        return view.shape, view.tobytes()


def writer_chunk(rng, owned):
    """Whole records into owned tiles, repeated up to 4 times (long chunks leave the interpreter
    lock), then a stray tile beyond the grid and a padding marker at the end."""
    tiles = rng.sample(owned, rng.randint(1, len(owned)))
    records = [flat_record(tx, ty, grey565(rng.randrange(32))) if rng.random() < 0.5 else raw_record(tx, ty, rng)
               for tx, ty in tiles]
    return b"".join(records) * rng.randint(1, 4) + flat_record(TILES_W + 3, 0, 0) + b"\xff\xff\xff\xff"


def tiles_of(chunk):
    """The in-grid tiles a chunk of whole records writes."""
    tiles, pos = set(), 0
    while pos + 4 <= len(chunk):
        colour, header = struct.unpack_from("<HH", chunk, pos)
        if colour == header == 0xFFFF:
            break
        tx, ty = header & 0x7F, header >> 7 & 0x7F
        if tx < TILES_W and ty < TILES_H:
            tiles.add((tx, ty))
        pos += 4 if header & 1 << 14 else 516
    return tiles


def random_call(rng, directory):
    """Any method with arguments in and out of range; sizes large enough that some calls leave
    the interpreter lock."""
    names = ["createBuffer", "clearbuffer", "setChangedArray", "videoSink", "playvideo", "record", "getStats",
             "getChanges", "toRGBString", "toGreyscale", "getBlackEdges", "findrechead", "removefiles"]
    names += ["videoSink", "toRGBString"] * 2
    if BUFFER_METHODS:
        names += ["toRGBInto"] * 3 + ["frameView", "tileRecords"]
    name = rng.choice(names)
    tiles_w, tiles_h = storeview.grid()
    tile = lambda count: rng.choice([0, rng.randint(0, max(count, 1)), count, -1])
    if name in ("createBuffer", "clearbuffer"):
        return name, (rng.choice([0, 16, 100, 640, 1920, 2000]), rng.choice([0, 16, 90, 480, 1600, -1]))
    if name == "getBlackEdges":
        return name, (rng.choice([0, 16, 640, 1920]), rng.choice([0, 16, 480, 1600]))
    if name in ("videoSink", "playvideo"):
        units = []
        for _ in range(rng.choice([1, 5, 40, 600])):
            tx, ty = rng.randint(0, tiles_w + 1), rng.randint(0, tiles_h + 1)
            if rng.random() < 0.6:
                units.append(flat_record(tx % 128, ty % 128, rng.randrange(0x10000)))
            else:
                units.append(raw_record(tx % 128, ty % 128, rng))
        data = b"".join(units)
        data = data[:rng.randint(0, len(data))] if rng.random() < 0.3 else data  # cut records carry over
        if name == "playvideo":
            needed = rng.choice([0, 0, 516, rng.randint(-5, 600)])
            data = struct.pack("<4i", needed, rng.randint(0, max(needed, 0)), 640, 480) + data
        return name, (make(rng.choice(KINDS), data)[0],)
    if name == "getChanges":
        return name, (tile(tiles_h), rng.choice([tiles_w, rng.randint(0, tiles_w * tiles_h + 2)]))
    if name in ("toRGBString", "toRGBInto"):
        args = (tile(tiles_w), tile(tiles_h), rng.choice([1, tiles_w, rng.randint(0, tiles_w + 1)]),
                rng.choice([1, tiles_h, rng.randint(0, tiles_h + 1)]), rng.choice([1.0, 0.5, 0.25, 0.0625, 0.0]))
        if name == "toRGBString":
            return name, args
        canvas = np.zeros((rng.choice([16, 240, 1600]), rng.choice([16, 320, 1920]), 4), np.uint8)
        return name, (canvas,) + args + (rng.choice([0, 8]), rng.choice([0, 8]))
    if name == "toGreyscale":
        return name, (rng.randint(0, 1),)
    if name == "findrechead":
        return name, (bytes(bytearray(rng.randrange(256) for _ in range(rng.choice([0, 12, 20])))),)
    if name == "removefiles":
        return name, (directory, rng.randint(0, 5), rng.randint(0, 8), 1)
    return name, ()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--threads", type=int, default=8)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.SystemRandom().randint(0, 2 ** 32 - 1)
    print("threads: %d threads, seed %d" % (options.threads, seed))
    sys.stdout.flush()
    # The threads take turns at the interpreter lock often.
    if PY2:
        sys.setcheckinterval(10)
    else:
        sys.setswitchinterval(1e-4)
    sandbox = tempfile.mkdtemp(prefix="fbext-threads-")
    run = Run(seed, options.threads, sandbox)
    try:
        for phase in (run.readers, run.writers, run.everything, run.moving):
            if not run.faults:
                phase(options.seconds / 4)
    finally:
        shutil.rmtree(sandbox)
    for fault in run.faults[:10]:
        print("FAULT " + fault)
    print("threads: %d calls, %d faults (seed %d)" % (run.calls, len(run.faults), seed))
    return 1 if run.faults else 0


if __name__ == "__main__":
    sys.exit(main())
