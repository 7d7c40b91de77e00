"""Which calls let the interpreter lock go while they work: long ones do, short ones keep it, and
on 2.7 only a str lets a byte string's call go (as long as it finds the module lock free; one
that has to wait copies its bytes first: tests/py27/test_mutable_bytes.py). Both pytest suites,
Python 3's (tests/python) and the real 2.7's (tests/py27), import test_interpreter_lock from here.

The interpreter's own switching is put off (a switch interval of minutes), and a second thread
appends to a list and sleeps for 0 s in a loop: it can run only while the main thread lets the
interpreter lock go. So the list grows during a call exactly when the call let it go.
"""

import os
import struct
import sys
import threading
import time

import fbext
import pytest
from byte_strings import MOVABLE, make

PY2 = sys.version_info[0] == 2
W, H = 1920, 1600
TILES_W, TILES_H = W // 16, H // 16


class OtherThread(object):
    def __init__(self):
        self.ticks = []
        self.done = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done:
            self.ticks.append(None)
            time.sleep(0)  # lets the interpreter lock go, so the main thread never waits long

    def __enter__(self):
        if PY2:
            self.saved = sys.getcheckinterval()
            sys.setcheckinterval(2 ** 30)
        else:
            self.saved = sys.getswitchinterval()
            sys.setswitchinterval(600.0)
        self.thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join()
        if PY2:
            sys.setcheckinterval(self.saved)
        else:
            sys.setswitchinterval(self.saved)
        return False

    def ran_during(self, call):
        before = len(self.ticks)
        call()
        return len(self.ticks) > before


def whole_update():
    """A raw record for every tile of the frame: 6.2 MB."""
    records = [struct.pack("<HH", 0, ty << 7 | tx) + b"\x5a\xa5" * 256 for ty in range(TILES_H) for tx in range(TILES_W)]
    return b"".join(records)


def calls():
    """(label, call, lets go) rows for this interpreter."""
    update = whole_update()
    recorded = struct.pack("<4i", 0, 0, W, H) + update
    tile = update[:516]
    rows = [
        ("videoSink, a whole update", lambda: fbext.videoSink(update), True),
        ("playvideo, a whole update", lambda: fbext.playvideo(recorded), True),
        ("toRGBString, the whole frame at 0.5", lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 0.5), True),
        ("toRGBString, the whole frame at 1.0", lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H), True),
        ("toGreyscale", lambda: fbext.toGreyscale(0), True),
        # A black frame: the scan reads 75 lines from every edge (clearbuffer keeps the lock).
        ("getBlackEdges, the whole black frame", lambda: (fbext.clearbuffer(W, H), fbext.getBlackEdges(W, H)), True),
        ("videoSink, one tile", lambda: fbext.videoSink(tile), False),
        ("toRGBString, one tile", lambda: fbext.toRGBString(3, 4), False),
        ("toRGBString, one tile row at 0.5", lambda: fbext.toRGBString(0, 4, TILES_W, 1, 0.5), False),
        ("getBlackEdges, 16 x 16", lambda: fbext.getBlackEdges(16, 16), False),
        ("getChanges", lambda: fbext.getChanges(4, TILES_W), False),
        ("getStats", fbext.getStats, False),
    ]
    # On 2.7 nothing holds the bytes of any byte string but a str while other threads run.
    rows += [("videoSink, a whole update in a " + kind, lambda given=make(kind, update)[0]: fbext.videoSink(given),
              not PY2) for kind in MOVABLE]
    if PY2:
        rows += [("videoSink, a buffer of a str", lambda: fbext.videoSink(buffer(update)), False)]  # noqa: F821
    else:
        import numpy as np
        canvas = np.zeros((H, W, 4), np.uint8)
        rows += [("toRGBInto, the whole frame at 0.5", lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H, 0.5), True),
                 ("toRGBInto, one tile", lambda: fbext.toRGBInto(canvas, 3, 4), False)]
    return rows


@pytest.mark.skipif(bool(os.environ.get("FBEXT_UNDER_VALGRIND")),
                    reason="valgrind runs one thread at a time and need not switch inside a call")
def test_interpreter_lock():
    fbext.createBuffer(W, H)
    wrong = []
    with OtherThread() as other:
        for label, call, lets_go in calls():
            # A call that keeps the lock never lets the other thread run; one that lets it go
            # gives it the chance every time, and it takes one within a few calls.
            ran = any([other.ran_during(call) for _ in range(40 if lets_go else 10)])
            if ran != lets_go:
                wrong.append("%s %s" % (label, "let the lock go" if ran else "kept the lock"))
    fbext.createBuffer(16, 16)
    assert not wrong, wrong
