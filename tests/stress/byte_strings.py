"""The kinds of byte string the methods take on this interpreter, and how another thread moves
the bytes of those that can move. Runs on Python 2.7 and 3.

On 2.7 nothing holds an array.array's, a buffer's or an mmap's bytes while a call reads them, so a
resize there frees the bytes under any pointer taken before it; on Python 3 the call holds them
through the buffer protocol, and a resize meanwhile fails with BufferError.
"""

import array
import itertools
import mmap
import sys

PY2 = sys.version_info[0] == 2
GROW = 1 << 20  # far past the old block, so that a resize moves the bytes and frees the old ones

if PY2:
    KINDS = ["str", "array.array", "buffer of an array.array", "buffer of a bytearray", "mmap"]
else:
    KINDS = ["bytes", "bytearray", "memoryview of a bytearray", "array.array", "mmap"]
MOVABLE = KINDS[1:]


def make(kind, data):
    """A byte string of `kind` holding data, and the object whose bytes can move (None: they
    cannot). An mmap cannot be empty: it is a str or bytes then."""
    if kind == KINDS[0] or (kind == "mmap" and not data):
        return data, None
    if kind == "mmap":
        # Private: a shared anonymous map grown by a resize faults on any read past its old end.
        held = mmap.mmap(-1, len(data), flags=mmap.MAP_PRIVATE)
        held.write(data)
        return held, held
    held = bytearray(data) if kind.endswith("bytearray") else array.array("c" if PY2 else "B", data)
    if kind.startswith("buffer"):
        return buffer(held), held  # noqa: F821 - 2.7 only
    if kind.startswith("memoryview"):
        return memoryview(held), held
    return held, held


def mover(target, contents):
    """What moves the object's bytes, one call a move: on 2.7 it writes the next of `contents`
    (each as long as the object) over them; then it grows the object far and shrinks it back, so
    that its bytes move and the old ones are freed. Everything it writes is made beforehand, so a
    move is quick. On Python 3 a resize fails with BufferError while a call holds the bytes, which
    may happen in between: the object then stays grown, never past GROW more. Nor does it write
    over the bytes there: that would race with a call reading them (documented, and no fault)."""
    size = len(contents[0])
    if isinstance(target, mmap.mmap):
        def grow():
            target.resize(size + GROW)

        def shrink():
            target.resize(size)
    else:
        same_kind = bytearray if isinstance(target, bytearray) else (lambda data: array.array(target.typecode, data))
        contents = [same_kind(data) for data in contents]
        pad = same_kind(b"\0" * GROW)

        def grow():
            if len(target) == size:
                target[size:] = pad

        def shrink():
            del target[size:]
    turns = itertools.cycle(contents)

    def move():
        if PY2:
            target[0:size] = next(turns)
        grow()
        shrink()
    return move
