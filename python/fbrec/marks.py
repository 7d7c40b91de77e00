"""Markers put on a recording: a time on its clock and a short text each.

    add_marker(reader, seconds, text)    # fbrec mark: appended to DIRECTORY/marks
    read_markers(reader).markers         # [(seconds, text)] in time order, on reader's clock
    add_segment(reader, seconds, start_utc, name), read_segments(reader)   # fbrec cat's table

The marks file, beside the times file (fbrec.layout), framed as fbrec.records says: a 16-byte
preamble, b"FBMARKS1", and records, each appended with one write.

    kind 1  a marker on the times file's clock: microseconds since its preamble's start
            (signed 64-bit, as the times records count), then the text in UTF-8. A marker
            stays where it was put when --keep removes the files before it.
    kind 2  a marker on a recording without a usable times file (the even spread): the number
            of the file it counts from (unsigned 32-bit) and microseconds after that file's
            time (signed 64-bit), then the text.
    kind 3  a segment of a joined recording (fbrec cat): where one part begins, in
            microseconds on the times file's clock (signed 64-bit), the part's own start in
            microseconds since 1970, UTC (signed 64-bit; the least such number: not known),
            then the part's name in UTF-8. Builds without it skip it, as every unknown kind.
    kind 4  a seal, written with the record before it in one write where the recording has
            digests (fbrec.digests): the count of records of other kinds from the file's start
            (unsigned 32-bit) and the SHA-256 chain over them (SealChain).

Readers skip records of kinds they do not know, ignore a record cut short at the end (a torn
tail: appends are single writes, so only a crash leaves one) and stop at one whose check
fails; a marker that cannot be placed is passed over and named in the problem. The file is
made whole once (fbrec.files.write_new) and appended to under its own flock(), so marks put at
once, or while a writer records (which never touches this file), each land whole.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import errno
import fcntl
import hashlib
import os
import struct
import time
import unicodedata

from fbrec import files, layout, records
from fbrec.errors import FbrecError, UsageError

MAGIC = b"FBMARKS1"
PREAMBLE_BYTES = records.PREAMBLE.size
KNOWN_FEATURES = 0
KIND_RECORDED = 1
KIND_COUNTED = 2
KIND_SEGMENT = 3
KIND_SEAL = 4
_SEAL = struct.Struct("<I32s")
_RECORDED = struct.Struct("<q")
_COUNTED = struct.Struct("<Iq")
_SEGMENT = struct.Struct("<qq")
_UNKNOWN_START = -(1 << 63)
# A marker names a moment in a few words; the file holds thousands of them at most, read whole.
MAX_TEXT_BYTES = 256
MAX_MARKS_BYTES = 1 << 20
# How long a mark waits for another one being put at the same time.
LOCK_WAIT_SECONDS = 5.0
# Characters that would act on a terminal or hide what follows rather than show: control and
# format characters (bidirectional overrides among them), line and paragraph separators.
_UNSHOWN = ("Cc", "Cf", "Cs", "Zl", "Zp")


class Marks(object):
    """The markers of one recording as read: markers [(seconds, text)] in time order, problem
    (None, or why some or all could not be read)."""

    def __init__(self, markers=(), problem=None):
        self.markers, self.problem = list(markers), problem


def _escaped(c):
    if unicodedata.category(c) not in _UNSHOWN:
        return c
    return (u"\\u%04x" if ord(c) < 0x10000 else u"\\U%08x") % ord(c)


def shown_text(text):
    """text with every character that must not reach a terminal as it is written \\uXXXX."""
    return u"".join(_escaped(c) for c in text)


def text_problem(text):
    """Why text cannot be a marker's (empty, not UTF-8, too long, holding a character that
    shown_text escapes), or None."""
    if not text:
        return "a marker needs a text"
    try:
        # Python 3 keeps argument bytes that did not decode as lone surrogates.
        encoded = text.encode("utf-8")
    except UnicodeError:
        return "a marker's text is not valid UTF-8"
    if len(encoded) > MAX_TEXT_BYTES:
        return "a marker's text is at most %d bytes in UTF-8, not %d" % (
            MAX_TEXT_BYTES, len(encoded))
    if shown_text(text) != text:
        return "a marker's text holds a control character: %s" % shown_text(text)
    return None


class _Parsed(object):
    """A marks file taken apart: records [(offset, kind, body)], the offset where the readable
    part ends, torn (a record cut short there) and damage (why it ends early, or None)."""

    def __init__(self, data):
        walk = records.Walk(data, MAGIC, KNOWN_FEATURES, "marks")
        self.records = list(walk)
        self.end, self.torn, self.damage = walk.end, walk.torn, walk.damage


def pack_preamble():
    return records.pack_preamble(MAGIC)


class SealChain(object):
    """The chain over a marks file's records, seals left out: count, and value, the SHA-256 of
    the value before and each record's length, kind and body in turn (32 zero bytes at first)."""

    def __init__(self):
        self.count, self.value = 0, b"\0" * 32

    def add(self, kind, body):
        if kind != KIND_SEAL:
            self.value = hashlib.sha256(
                self.value + records.HEADER.pack(len(body), kind) + body).digest()
            self.count += 1

    def seal(self):
        return records.pack(KIND_SEAL, _SEAL.pack(self.count, self.value))


def unpack_seal(body):
    """(count, value) of a seal record's body, or None when it is not one."""
    return _SEAL.unpack(body) if len(body) == _SEAL.size else None


def _sealed(directory, parsed, kind, body):
    """The record of (kind, body), followed by its seal where the recording has digests
    (fbrec.digests): the chain over every record before it and this one, so that a marker put
    after the recording closed is covered on its own, and one changed or taken out is seen."""
    record = records.pack(kind, body)
    if files.lstat_or_none(layout.digests_path(directory)) is None:
        return record
    chain = SealChain()
    for _, old_kind, old_body in parsed.records:
        chain.add(old_kind, old_body)
    chain.add(kind, body)
    return record + chain.seal()


def read_markers(reader):
    """The markers of the recording `reader` reads, on its clock."""
    return _read(reader, (KIND_RECORDED, KIND_COUNTED), _place)


def read_segments(reader):
    """The segments of a joined recording: Marks whose markers are (seconds on reader's
    clock, the part's start in seconds since 1970 or None, its name), in time order."""
    return _read(reader, (KIND_SEGMENT,), _place_segment)


def _read(reader, kinds, place):
    path = layout.marks_path(reader.directory)
    try:
        data = files.read_whole(path, MAX_MARKS_BYTES)
    except files.UnreadableFile as e:
        return Marks() if e.missing else Marks(problem=str(e))
    parsed = _Parsed(data)
    markers, passed = [], []
    for offset, kind, body in parsed.records:
        if kind not in kinds:
            continue  # another reading's, or a later build's: not for this one
        placed = place(reader, kind, body)
        if isinstance(placed, tuple):
            markers.append(placed)
        elif placed is not None:
            passed.append("byte %d: %s" % (offset, placed))
    problems = []
    if passed:
        problems.append("%d marker%s passed over (%s)" % (
            len(passed), "" if len(passed) == 1 else "s", "; ".join(passed[:3]) +
            ("; ..." if len(passed) > 3 else "")))
    if parsed.damage:
        problems.append(parsed.damage)
    markers.sort(key=lambda marker: marker[0])
    return Marks(markers, "%s: %s" % (path, "; ".join(problems)) if problems else None)


def _place(reader, kind, body):
    """(seconds, text) of one marker record on reader's clock; None for one on files that
    --keep removed (not damage: the recording no longer reaches back there); else why it
    cannot be placed."""
    fixed = _RECORDED if kind == KIND_RECORDED else _COUNTED
    if len(body) < fixed.size:
        return "%d bytes, too short for a marker" % len(body)
    raw = body[fixed.size:]
    if len(raw) > MAX_TEXT_BYTES:
        return "a text of %d bytes, more than %d" % (len(raw), MAX_TEXT_BYTES)
    try:
        text = raw.decode("utf-8")
    except UnicodeError:
        return "its text is not UTF-8"
    if not reader.count:
        return "the recording holds no files"
    if kind == KIND_RECORDED:
        micros, = fixed.unpack_from(body)
        if reader.base_us is None:
            return "on the recorded clock, which the times file does not give"
        seconds = (micros - reader.base_us) / 1e6
    else:
        number, micros = fixed.unpack_from(body)
        if number < reader.first:
            return None
        if number >= reader.first + reader.count:
            return "counted from %s, past the files present" % layout.data_name(number)
        seconds = reader.time_of(number) + micros / 1e6
    if seconds < 0:
        return None
    if seconds > reader.end_seconds + 1e-6:
        return "at %.3f s, past the recording's end (%.3f s)" % (seconds, reader.end_seconds)
    return seconds, text


def _place_segment(reader, kind, body):
    """(seconds, start_utc, name) of one segment record, or why it cannot be placed."""
    if len(body) < _SEGMENT.size:
        return "%d bytes, too short for a segment" % len(body)
    micros, start_us = _SEGMENT.unpack_from(body)
    try:
        name = body[_SEGMENT.size:].decode("utf-8")
    except UnicodeError:
        return "a segment's name is not UTF-8"
    if reader.base_us is None:
        return "on the recorded clock, which the times file does not give"
    seconds = (micros - reader.base_us) / 1e6
    if not 0 <= seconds <= reader.end_seconds + 1e-6:
        return "a segment at %.3f s, outside the recording (0 to %.3f s)" % (
            seconds, reader.end_seconds)
    return seconds, None if start_us == _UNKNOWN_START else start_us / 1e6, name


def add_segment(reader, seconds, start_utc, name):
    """Records where a part of a joined recording begins (`seconds` on its recorded clock),
    the part's own start (seconds since 1970, or None) and its name (cut to MAX_TEXT_BYTES)."""
    if reader.base_us is None:
        raise FbrecError("%s: no recorded clock to put a segment on" % reader.directory)
    start_us = _UNKNOWN_START if start_utc is None else int(round(start_utc * 1e6))
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    encoded = name.encode("utf-8", "replace")[:MAX_TEXT_BYTES].decode("utf-8", "ignore")
    body = _SEGMENT.pack(reader.base_us + int(round(seconds * 1e6)), start_us)
    _append(layout.marks_path(reader.directory), KIND_SEGMENT, body + encoded.encode("utf-8"))


def add_marker(reader, seconds, text):
    """Puts a marker at `seconds` on the clock of the recording `reader` reads (within [0, its
    end]); UsageError for a text that cannot be a marker's, FbrecError when it cannot be put."""
    if isinstance(text, bytes):
        try:
            text = text.decode("utf-8")
        except UnicodeError:
            raise UsageError("a marker's text is not valid UTF-8")
    problem = text_problem(text)
    if problem:
        raise UsageError(problem)
    if not reader.count:
        raise FbrecError("%s: the recording holds no files to mark" % reader.directory)
    if not 0 <= seconds <= reader.end_seconds + 1e-6:
        raise UsageError("%s: --at %g is not within the recording (0 to %.3f s)"
                         % (reader.directory, seconds, reader.end_seconds))
    seconds = min(seconds, reader.end_seconds)
    micros = int(round(seconds * 1e6))
    if reader.base_us is not None:
        kind, fixed = KIND_RECORDED, _RECORDED.pack(reader.base_us + micros)
    else:
        kind, fixed = KIND_COUNTED, _COUNTED.pack(reader.first, micros)
    _append(layout.marks_path(reader.directory), kind, fixed + text.encode("utf-8"))


def _open(path):
    """A descriptor to append to the marks file at path, made first if there is none."""
    try:
        return files.open_for_append(path, MAX_MARKS_BYTES)[0]
    except files.UnreadableFile as e:
        if not e.missing:
            raise
    try:
        files.write_new(path, pack_preamble())
    except EnvironmentError as e:
        raise FbrecError("%s: %s" % (path, e.strerror or e))
    return files.open_for_append(path, MAX_MARKS_BYTES)[0]


def _append(path, kind, body):
    fd = _open(path)
    try:
        _lock(fd, path)
        data = _read_all(fd, path)
        parsed = _Parsed(data)
        if parsed.damage:
            raise FbrecError("%s: %s; not marked" % (path, parsed.damage))
        # The seal goes in the same write: a marker is never on file without it.
        record = _sealed(os.path.dirname(path), parsed, kind, body)
        if parsed.end + len(record) > MAX_MARKS_BYTES:
            raise FbrecError("%s: full (at most %d bytes); not marked" % (path, MAX_MARKS_BYTES))
        if parsed.torn:
            # What a crash cut short is unreadable, and a record after it would be too.
            os.ftruncate(fd, parsed.end)
        if os.write(fd, record) != len(record):
            os.ftruncate(fd, parsed.end)
            raise OSError(errno.ENOSPC, "short write")
        os.fsync(fd)
    except EnvironmentError as e:
        raise FbrecError("%s: %s" % (path, e.strerror))
    finally:
        os.close(fd)  # lets go of the lock


def _lock(fd, path):
    deadline = time.time() + LOCK_WAIT_SECONDS
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except (IOError, OSError) as e:
            if e.errno not in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                raise
        if time.time() > deadline:
            raise FbrecError("%s: held by another process for %g s; not marked"
                             % (path, LOCK_WAIT_SECONDS))
        time.sleep(0.01)


def _read_all(fd, path):
    """The whole file behind fd, refused past MAX_MARKS_BYTES."""
    os.lseek(fd, 0, os.SEEK_SET)
    parts = []
    while True:
        part = os.read(fd, MAX_MARKS_BYTES + 1)
        if not part:
            return b"".join(parts)
        parts.append(part)
        if sum(len(p) for p in parts) > MAX_MARKS_BYTES:
            raise FbrecError("%s: larger than %d bytes; not marked" % (path, MAX_MARKS_BYTES))
