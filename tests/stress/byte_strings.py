"""The kinds of byte string the methods take on this interpreter, and how another thread moves
the bytes of those that can move. Runs on Python 2.7 and 3.

On 2.7 nothing holds an array.array's, a buffer's or an mmap's bytes while a call reads them, so a
resize there frees the bytes under any pointer taken before it; on Python 3 the call holds them
through the buffer protocol, and a resize meanwhile fails with BufferError.
"""

import array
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
        held = mmap.mmap(-1, len(data))
        held.write(data)
        return held, held
    held = bytearray(data) if kind.endswith("bytearray") else array.array("c" if PY2 else "B", data)
    if kind.startswith("buffer"):
        return buffer(held), held  # noqa: F821 - 2.7 only
    if kind.startswith("memoryview"):
        return memoryview(held), held
    return held, held


def rewrite_and_resize(target, other):
    """Writes `other`, as long as the object, over its bytes, then grows the object far and shrinks
    it back: its bytes move, the old ones freed. On Python 3 the resize fails with BufferError
    while a call holds the bytes (the rewrite happens all the same)."""
    size = len(target)
    if isinstance(target, mmap.mmap):
        target[0:size] = other
        target.resize(size + GROW)
        target.resize(size)
        return
    same_kind = bytearray if isinstance(target, bytearray) else (lambda data: array.array(target.typecode, data))
    target[0:size] = same_kind(other)
    target[size:] = same_kind(b"\0" * GROW)
    del target[size:]
