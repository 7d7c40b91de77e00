"""A call that has to wait for the module lock, while another thread resizes the object under its
byte string (run by test_mutable_bytes.py in a process of its own, the real 2.7):

    resize_while_waiting.py METHOD KIND ROUNDS

Each round a holder thread starts a long videoSink of a str, which holds the module lock without
the interpreter lock; then the main thread calls METHOD on a byte string of KIND, so it finds the
lock taken. A resizer thread, woken just before that call, grows and shrinks the object under the
byte string as soon as it gets the interpreter lock. The threads switch only where one blocks (a
check interval of ages), so the resizer runs during the call exactly when the call lets the
interpreter lock go. Prints how many rounds it did; under AddressSanitizer, a call that read the
bytes through a pointer taken before the resize is a use-after-free report instead.
"""

import array
import mmap
import struct
import sys
import threading

import fbext

W, H = 1920, 1600
TILES_W, TILES_H = W // 16, H // 16
GROW = 1 << 20  # far past the old block, so the resize moves the bytes and frees the old ones


def raw_record(tx, ty, pixel):
    return struct.pack("<HH", 0, ty << 7 | tx) + pixel * 256


def grow_and_shrink(target):
    size = len(target)
    if isinstance(target, mmap.mmap):
        target.resize(size + GROW)
        target.resize(size)
        return
    target[size:] = type(target)("c", "\0" * GROW) if isinstance(target, array.array) else bytearray(GROW)
    del target[size:]


def byte_string(kind, data):
    """A byte string of `kind` holding data, and the object a resize moves (None: nothing moves)."""
    if kind == "str":
        return data, None
    if kind == "mmap":
        held = mmap.mmap(-1, len(data))
        held.write(data)
        return held, held
    held = bytearray(data) if kind.endswith("bytearray") else array.array("c", data)
    return (buffer(held) if kind.startswith("buffer") else held), held  # noqa: F821


def signal():
    """A lock taken at once: release() signals, acquire() waits for the signal."""
    lock = threading.Lock()
    lock.acquire()
    return lock


def main():
    method, kind, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.setcheckinterval(2 ** 30)
    fbext.createBuffer(W, H)
    update = "".join(raw_record(tx, ty, "\x5a\xa5") for ty in range(TILES_H) for tx in range(TILES_W))
    records = "".join(raw_record(tx, 3, "\x1f\x00") for tx in range(64))  # 33 KB: keeps the lock for its work
    chunk = {"videoSink": records, "playvideo": struct.pack("<4i", 0, 0, W, H) + records}[method]
    call = getattr(fbext, method)
    go, inside, holder_done, wake, resized = [signal() for _ in range(5)]
    state = {"in call": False, "target": None, "during": 0}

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
            if state["target"] is not None:
                grow_and_shrink(state["target"])
            resized.release()

    threads = [threading.Thread(target=holder), threading.Thread(target=resizer)]
    for thread in threads:
        thread.daemon = True  # a failed round ends the process, not waits for them
        thread.start()
    for _ in range(rounds):
        data, state["target"] = byte_string(kind, chunk)
        go.release()
        inside.acquire()  # returns once the holder let the interpreter lock go inside its call
        wake.release()
        state["in call"] = True
        result = call(data)
        state["in call"] = False
        resized.acquire()
        holder_done.acquire()
        if result != {"videoSink": (0, 0), "playvideo": (W, H)}[method]:
            sys.exit("%s gave %r" % (method, result))
    for thread in threads:
        thread.join()
    print(state["during"])


if __name__ == "__main__":
    main()
