"""A data file's stored bytes and its logical bytes (the N.out of the bare layout), both ways.

    stored = encode(logical)          # what a writer puts in N.out
    logical = decode(stored)          # the chunk header and stream; Damaged if it cannot be
    logical = read_logical(path)      # a data file's logical bytes; files.UnreadableFile else
    is_compressed(stored)

A data file is either the bare layout's (the 16-byte chunk header, then the stream) or, when it
starts with MAGIC, compressed: MAGIC, the logical length (u32) and one zlib stream of the
logical bytes. A chunk header's first word is 0 or 516, so no bare file can start with MAGIC.

Each file is compressed on its own, without the previous chunk or a dictionary as context: a
reader seeks to any file and a writer killed mid-chunk loses that chunk alone, and 2.7's zlib
has no preset dictionaries. The codec is zlib, which every reader has, 2.7's too: measured on
1080p desktop sessions (bench/bench_pack.py), it makes the data files a tenth to a sixteenth of
their size; zstandard did not clearly better it (level 3: a fifth fewer bytes than zlib's 1,
twice as fast; level 9: zlib's 6), not worth a codec that some readers could not read.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import os
import struct
import zlib

from fbrec import files, layout

# "FBZ" and a codec: "1" is zlib. A file with the first three and another codec comes from a
# later fbrec, and is named as such rather than as damage of the bare layout.
MAGIC = b"FBZ1"
MAGIC_FAMILY = MAGIC[:3]
_HEADER = struct.Struct("<4sI")  # magic, logical length
HEADER_BYTES = _HEADER.size
# zlib's levels, from bench/bench_pack.py on 1080p sessions: 6 makes a desktop 1/16 of the bare
# layout at 80 MB/s a core, 1 makes it 1/10.5 at 350 MB/s. The recorder of a screen is cheap
# (a busy full-screen scroll, 4 MB/s of stream, costs it 5 % of a core), so a writer takes 6
# only while the stream comes slowly enough that it costs at most 1/80 of a core, and 1 above;
# fbrec pack, under no such budget, takes 6.
LEVEL = 6
FAST_LEVEL = 1
SLOW_STREAM_BYTES = 1 << 20  # a second


def level_for(stream_bytes_per_second):
    """The level a writer compresses at, for the stream's recent rate."""
    return LEVEL if stream_bytes_per_second <= SLOW_STREAM_BYTES else FAST_LEVEL


class Damaged(ValueError):
    """A compressed data file that does not decode; str() says why."""


def is_compressed(stored):
    return stored[:len(MAGIC_FAMILY)] == MAGIC_FAMILY


def encode(logical, level=LEVEL):
    """The stored bytes of a data file whose logical bytes are `logical`: compressed, or the
    bytes themselves where compression would not make them smaller (so that a stored file is
    never larger than the bare layout's, and never past a reader's cap)."""
    logical = bytes(logical)
    if is_compressed(logical):
        # No chunk header starts so; stored bare, it would be read as compressed.
        raise ValueError("a data file's bytes start with %r, which no chunk header does"
                         % MAGIC_FAMILY)
    stored = _HEADER.pack(MAGIC, len(logical)) + zlib.compress(logical, level)
    return stored if len(stored) < len(logical) else logical


def decode(stored, cap=layout.MAX_DATA_FILE_BYTES):
    """The logical bytes of a data file's stored bytes (bare ones as they are); Damaged when a
    compressed file is truncated, states a length past cap, inflates to another length, has
    bytes after its stream, or was made by a codec this build does not know. Never inflates
    past the length stated, so memory is bounded by cap whatever the file holds."""
    if not is_compressed(stored):
        return stored
    if len(stored) < HEADER_BYTES:
        raise Damaged("truncated: %d bytes, less than the %d-byte compressed header"
                      % (len(stored), HEADER_BYTES))
    magic, length = _HEADER.unpack_from(stored)
    if magic != MAGIC:
        raise Damaged("compressed by a codec this fbrec does not know (magic %r); a newer "
                      "fbrec reads it, or `fbrec unpack` there makes it plain" % magic)
    if length > cap:
        raise Damaged("states %d bytes when inflated, more than the %d a data file holds"
                      % (length, cap))
    inflater = zlib.decompressobj()
    body = stored[HEADER_BYTES:]
    try:
        # One byte past the length stated tells a stream that inflates further, unread.
        logical = inflater.decompress(body, length + 1)
    except zlib.error as e:
        raise Damaged("damaged compressed stream (%s)" % e)
    if len(logical) > length or inflater.unconsumed_tail:
        raise Damaged("inflates past the %d bytes its header states" % length)
    if inflater.unused_data:
        raise Damaged("%d bytes after the end of its compressed stream"
                      % len(inflater.unused_data))
    if not _ended(inflater, body, logical):
        raise Damaged("truncated: the compressed stream stops after %d of %d bytes"
                      % (len(logical), length))
    if len(logical) != length:
        raise Damaged("inflates to %d bytes, its header states %d" % (len(logical), length))
    return logical


def _ended(inflater, body, logical):
    """Whether the zlib stream reached its end (its check passed, as zlib checks it there)."""
    ended = getattr(inflater, "eof", None)
    if ended is not None:
        return ended
    # 2.7 does not tell; a stream that ended had nothing unused, and ends with the Adler-32
    # of what it inflated to, which zlib has then checked.
    return body[-4:] == struct.pack(">I", zlib.adler32(logical) & 0xFFFFFFFF)


def read_logical(path, cap=layout.MAX_DATA_FILE_BYTES):
    """A data file's logical bytes; files.UnreadableFile naming path when it is missing, not a
    regular file, past cap, or does not decode."""
    stored = files.read_whole(path, cap)
    try:
        return decode(stored, cap)
    except Damaged as e:
        raise files.UnreadableFile(path, "compressed data file: %s" % e)


def logical_size(path):
    """A data file's logical length from its first bytes alone (a compressed file's header),
    without inflating it; files.UnreadableFile as read_logical."""
    # The web list asks this of every file of a long recording: no call more than it needs.
    fd, size = files.open_regular_sized(path, layout.MAX_DATA_FILE_BYTES)
    try:
        front = os.read(fd, HEADER_BYTES)
    finally:
        os.close(fd)
    if not is_compressed(front):
        return size
    if len(front) < HEADER_BYTES:
        raise files.UnreadableFile(path, "compressed data file: truncated")
    return _HEADER.unpack(front)[1]
