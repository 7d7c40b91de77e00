"""A million mixed calls: flat memory use and no references kept, failure paths included."""

import gc
import os
import random
import sys

import fbext
import tilestream as ts

CALLS = int(os.environ.get("FBEXT_SOAK_CALLS", "1000000"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mixed_calls(rng):
    stream = ts.random_stream(rng, 8, 6, 40, bogus_share=0.1)
    chunks = ts.split_at_random(rng, stream, 40)
    recorded = ts.recorded_chunk(516, 100, 128, 96, stream[:700])
    head = b"\x07\0\0\0\x2c\x01\0\0\x3c\0\0\0"
    canvas = memoryview(bytearray(96 * 128 * 4)).cast("B", (96, 128, 4))

    def failing(call, *args):
        def run():
            try:
                call(*args)
            except ValueError:
                pass
        return run

    return [
        *[lambda c=c: fbext.videoSink(c) for c in chunks],
        lambda: fbext.getChanges(rng.randrange(6), 8),
        lambda: fbext.getChanges(0, 48),
        lambda: fbext.toRGBString(0, 0, 8, 6),
        lambda: fbext.toRGBString(1, 1, 3, 2, 0.75),
        lambda: fbext.setChangedArray(),
        lambda: fbext.getStats(),
        lambda: fbext.record(),
        lambda: fbext.playvideo(recorded),
        lambda: fbext.findrechead(head),
        lambda: fbext.toGreyscale(0),
        lambda: fbext.getBlackEdges(128, 96),
        lambda: fbext.clearbuffer(128, 96),
        lambda: fbext.toRGBInto(canvas, 0, 0, 8, 6),
        lambda: fbext.toRGBInto(canvas, 1, 1, 3, 2, 0.75, 5, 7),
        lambda: fbext.frameView().release(),
        lambda: fbext.frameView()[95, 127, 3],
        failing(fbext.getChanges, -1, 1),
        failing(fbext.toRGBString, 0, 0, 0),
        failing(fbext.toRGBString, 0, 0, 1, 1, 0.01),
        failing(fbext.videoSink, b"abc", 4),
        failing(fbext.playvideo, b"short"),
        failing(fbext.findrechead, b"short"),
        failing(fbext.createBuffer, 5000, 1),
        failing(fbext.toRGBInto, canvas, 0, 0, 1, 1, 1.0, 120, 0),
        failing(fbext.toRGBInto, canvas, 0, 0, 0),
    ]


def test_a_million_mixed_calls_hold_memory_and_references_flat(state):
    rng = random.Random(9)
    fbext.createBuffer(128, 96)
    calls = mixed_calls(rng)
    schedule = [rng.randrange(len(calls)) for _ in range(4096)]
    for index in schedule:  # warm-up: scratch buffers reach their size, caches fill
        calls[index]()
    gc.collect()
    none_before, rss_before = sys.getrefcount(None), resident_bytes()
    for n in range(CALLS):
        calls[schedule[n % 4096]]()
    gc.collect()
    none_after, rss_after = sys.getrefcount(None), resident_bytes()
    print(f"\nsoak: {CALLS} calls, resident {rss_before / 1e6:.1f} MB before, {rss_after / 1e6:.1f} MB after")
    # A reference kept per call would show as hundreds of thousands; the interpreter's own
    # caches move the count by a few.
    assert abs(none_after - none_before) < 1000
    # Under valgrind and the address sanitizer freed blocks are held back in quarantine, so only
    # the plain build's memory use says anything.
    if not (os.environ.get("FBEXT_UNDER_VALGRIND") or os.environ.get("FBEXT_SANITIZED")):
        assert rss_after - rss_before < 4 * 2**20
