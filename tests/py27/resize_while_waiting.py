"""A call that has to wait for the module lock while another thread rewrites and resizes the
object under its byte string (run by test_mutable_bytes.py in a process of its own, the real 2.7):

    resize_while_waiting.py METHOD KIND ROUNDS [--fail-copy]

Each round a holder thread starts a long videoSink of a str, which holds the module lock without
the interpreter lock; then the main thread calls METHOD on a byte string of KIND (one of
byte_strings.KINDS), so it finds the lock taken. A resizer thread, woken just before that call,
rewrites the bytes with other pixels and then grows and shrinks the object, as soon as it gets
the interpreter lock. The threads switch only where one blocks (a check interval of ages), so
the resizer runs during the call exactly when the call lets the interpreter lock go. The call
must decode the bytes it was given, whenever the resizer ran. --fail-copy makes the module's
next allocation fail before each call (a build with allocation-failure injection).

Prints how many rounds the resizer ran during the call, and with --fail-copy how many calls found
no memory for a copy; exits with the fault when a call decoded other bytes. Under AddressSanitizer, a read through a pointer that the resize left behind is a
use-after-free report instead.
"""

import ctypes
import os
import struct
import sys
import threading

import fbext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "stress"))
from byte_strings import make, mover  # noqa: E402

W, H = 1920, 1600
TILES_W, TILES_H = W // 16, H // 16
ROW, TILES = 3, 64  # the call's records: 33 KB, short enough to keep the interpreter lock for its work


def raw_records(ty, pixel, count):
    return "".join(struct.pack("<HH", 0, ty << 7 | tx) + pixel * 256 for tx in range(count))


def signal():
    """A lock taken at once: release() signals, acquire() waits for the signal."""
    lock = threading.Lock()
    lock.acquire()
    return lock


def main():
    method, kind, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    fail = ctypes.c_int32.in_dll(ctypes.CDLL(fbext.__file__), "fbextFailAllocation") if "--fail-copy" in sys.argv else None
    sys.setcheckinterval(2 ** 30)
    fbext.createBuffer(W, H)
    update = "".join(raw_records(ty, "\x5a\xa5", TILES_W) for ty in range(TILES_H))
    header = {"videoSink": "", "playvideo": struct.pack("<4i", 0, 0, W, H)}[method]
    chunk, other = [header + raw_records(ROW, pixel, TILES) for pixel in ("\x1f\x00", "\xe0\x07")]
    result_of = {"videoSink": (0, 0), "playvideo": (W, H)}[method]
    call = getattr(fbext, method)
    call(chunk)
    decoded = fbext.toRGBString(0, ROW, TILES, 1)

    go, inside, holder_done, wake, resized = [signal() for _ in range(5)]
    state = {"in call": False, "move": None, "during": 0, "copies failed": 0}

    def holder():
        for _ in range(rounds):
            go.acquire()
            inside.release()
            fbext.videoSink(update)  # takes the module lock, then lets the interpreter lock go
            holder_done.release()

    def resizer():
        for _ in range(rounds):
            wake.acquire()
            state["during"] += state["in call"]
            if state["move"] is not None:
                state["move"]()
            resized.release()

    threads = [threading.Thread(target=holder), threading.Thread(target=resizer)]
    for thread in threads:
        thread.daemon = True  # a failed round ends the process, not waits for them
        thread.start()
    for n in range(rounds):
        data, target = make(kind, chunk)
        state["move"] = mover(target, [other]) if target is not None else None
        go.release()
        inside.acquire()  # returns once the holder let the interpreter lock go inside its call
        wake.release()
        if fail is not None:
            fail.value = 1
        state["in call"] = True
        result = call(data)
        state["in call"] = False
        resized.acquire()
        holder_done.acquire()
        if fail is not None:
            state["copies failed"] += fail.value == 0  # the call had to wait (else it allocated nothing)
            fail.value = 0
        if result != result_of:
            sys.exit("round %d: %s gave %r" % (n, method, result))
        if fbext.toRGBString(0, ROW, TILES, 1) != decoded:  # the holder's update came first
            sys.exit("round %d: %s decoded other bytes than it was given" % (n, method))
    print("%d %d" % (state["during"], state["copies failed"]))


if __name__ == "__main__":
    main()
