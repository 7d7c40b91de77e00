"""The recording layout on disk: file names, the head file, atomic writes and the lock.

A recording is one directory holding:

    N.out       one recorded chunk each, numbered upwards without gaps from 0: the 16-byte
                chunk header (leftoverDataNeeded, leftoverDataSize, width, height as
                little-endian signed 32-bit integers) and then the chunk's stream bytes;
                or, starting with datafile.MAGIC, those bytes compressed (fbrec.datafile)
    head        12 bytes, three little-endian unsigned 32-bit words: the number of the first
                raw data file present, the number of files present from it, and the recording
                time in whole seconds that those files cover
    lock        held with flock() while a writer records; the kernel drops it if the writer dies
    times       the time of every chunk (this package's writer; other writers of the layout
                leave it out and readers then spread the files evenly over the head's
                seconds): a 24-byte preamble, b"FBTIMES1", the wall-clock start as
                little-endian signed 64-bit microseconds since 1970 (UTC), the features a
                reader must know (unsigned 32-bit, 0: none yet) and 4 bytes reserved (written
                0, not read); then 20-byte records, appended as the recording goes on: file
                number (unsigned 32-bit), flags (16 bits: 1 the chunk holds an update's first
                tile, 4 one decoded past the chunk's first 1024 bytes, 2 an end mark: the
                recording reached that time, number = files written so far), kind (16 bits,
                0: the time of a file or an end mark), microseconds since the start (signed
                64-bit), and the CRC-32 of the 16 bytes before it
    marks       markers put on the recording (fbrec.marks), appended by `fbrec mark`, and the
                segment table of a recording that `fbrec cat` joined: where each part begins
                and when it started (a record kind of its own, which readers of markers skip)
    digests     each data file's SHA-256 chained to the one before, and the close record
                (fbrec.digests)

How the times file grows without misleading a reader:
- A record whose kind, or whose kind-0 flags, this build does not know is skipped. Kind 0
  keeps the flags 1, 2 and 4 for good: a new fact about a file comes as a record of a new kind,
  so a file's time is only ever taken from a record whose every bit is understood.
- A record of a new kind also reads safely to builds from before kinds, which take every
  record as kind 0: its flags hold 2 (an end mark, whose number they ignore) and its
  microseconds a time the recording had reached when it was written, so that they take it for
  an end mark no later than the true end.
- A change that readers must know to read the file right sets a bit in the features; a reader
  finding a bit it does not know takes no time from the file (the even spread, as for a times
  file that does not fit) and says it was written by a newer fbrec. Builds from before the
  features word do not read it: a change that they must not read changes the magic as well.
- Only the recording's writer appends to or rewrites the times file (and a rewrite keeps only
  the records it wrote); what others add to a recording goes in a file of its own, as markers
  do.

Every file but times, marks and digests is written whole under a temporary name and renamed into place
(fbrec.files). A chunk's time record is appended before its data file is renamed into place, so
every data file present has one even after SIGKILL; a record whose check fails (a torn tail after
a power cut) ends the readable part. Records for numbers below the head's first are those of
files that --keep removed; the writer rewrites the file without them, whole, when they are the
greater part.
"""

from __future__ import absolute_import, division, print_function

import errno
import fcntl
import os
import re
import stat
import struct
import zlib

from fbrec import files, stream
from fbrec.errors import FbrecError, os_message
from fbrec.files import TEMP_PREFIX

HEAD_NAME = "head"
LOCK_NAME = "lock"
INDEX_DIR = ".keyframes"
TEXT_NAME = ".fbrec-text.sqlite"
DATA_SUFFIX = ".out"
HEAD_BYTES = 12
CHUNK_HEADER_BYTES = 16
# The largest read a recorder hands on as one chunk (record --chunk-bytes): a chunk is the whole
# 512-byte blocks of one read and the block begun before it, so never more than this, and a
# data file never more than its header, this and one block. A reader refuses a larger file.
MAX_CHUNK_BYTES = 16 << 20
MAX_DATA_FILE_BYTES = CHUNK_HEADER_BYTES + MAX_CHUNK_BYTES + 512
_HEAD = struct.Struct("<III")
_CHUNK_HEADER = struct.Struct("<iiii")
TIMES_NAME = "times"
MARKS_NAME = "marks"
DIGESTS_NAME = "digests"
TIMES_MAGIC = b"FBTIMES1"
_TIMES_PREAMBLE = struct.Struct("<8sqI4x")  # magic, start, features, reserved
_TIME_RECORD = struct.Struct("<IHHq")  # number, flags, kind, micros
_CRC = struct.Struct("<I")
TIME_RECORD_BYTES = _TIME_RECORD.size + _CRC.size
FLAG_UPDATE_START = 1
FLAG_END = 2
FLAG_LATER_START = 4
KNOWN_FLAGS = FLAG_UPDATE_START | FLAG_END | FLAG_LATER_START
KIND_FILE_TIME = 0
# The features of a times file this build reads (bits of the preamble's features word).
KNOWN_TIMES_FEATURES = 0
# The stretch at a chunk's front that FLAG_LATER_START is about: two blocks, so that an update
# starting the chunk with a raw record (516 bytes) is decoded inside it.
EARLY_BYTES = 1024
TIMES_PREAMBLE_BYTES = _TIMES_PREAMBLE.size
# A times file is read by offset, never whole (fbrec.timestable), so its length costs a reader
# nothing; a file number is 32 bits, and this is a record for each and three times as many
# end marks: a larger file is damage.
TIMES_MAX_BYTES = _TIMES_PREAMBLE.size + TIME_RECORD_BYTES * (1 << 34)


# A number as this package writes it in a name: ASCII digits without a leading zero. str.isdigit()
# also takes other scripts' digits and superscripts, some of which int() refuses.
_NUMBER = re.compile(r"\A(0|[1-9][0-9]*)\Z")


def canonical_number(text):
    """The number a name part spells as str(number) does, else None."""
    return int(text) if _NUMBER.match(text) else None


def data_name(number):
    return "%d%s" % (number, DATA_SUFFIX)


def data_path(directory, number):
    return os.path.join(directory, data_name(number))


def data_number(name):
    """The number of a data file's name as data_name() spells it ("7.out", not "007.out"),
    else None."""
    if not name.endswith(DATA_SUFFIX):
        return None
    return canonical_number(name[:-len(DATA_SUFFIX)])


def head_path(directory):
    return os.path.join(directory, HEAD_NAME)


def pack_head(first, count, seconds):
    return _HEAD.pack(first, count, seconds)


def unpack_head(data, where="head file"):
    """(first, count, seconds) from a head file's bytes; FbrecError naming `where` if short."""
    if len(data) < HEAD_BYTES:
        raise FbrecError("%s: %d bytes, a head file has %d" % (where, len(data), HEAD_BYTES))
    return _HEAD.unpack_from(data)


def times_path(directory):
    return os.path.join(directory, TIMES_NAME)


def marks_path(directory):
    return os.path.join(directory, MARKS_NAME)


def digests_path(directory):
    return os.path.join(directory, DIGESTS_NAME)


def pack_times_preamble(start_us):
    return _TIMES_PREAMBLE.pack(TIMES_MAGIC, start_us, 0)


def pack_time_record(number, flags, micros, kind=KIND_FILE_TIME):
    body = _TIME_RECORD.pack(number, flags, kind, micros)
    return body + crc_bytes(body)


def crc_bytes(data):
    """The CRC-32 of data as the 4 little-endian bytes every record of the layout ends with."""
    return _CRC.pack(zlib.crc32(data) & 0xFFFFFFFF)


class Times(object):
    """A times file as parsed whole (parse_times): start_us, records [(number, flags, micros)]
    of file times and end marks in file order (records of other kinds skipped), and what did
    not read: torn_bytes at the tail (ignored), problem (None, or why none was usable)."""

    def __init__(self, start_us=None, records=(), torn_bytes=0, problem=None):
        self.start_us, self.records = start_us, list(records)
        self.torn_bytes, self.problem = torn_bytes, problem


def unpack_times_preamble(data):
    """(magic, start_us, features) of a times file's preamble."""
    return _TIMES_PREAMBLE.unpack_from(data)


def times_preamble_problem(data, where="times file"):
    """Why a times file with this start cannot be read, or None."""
    if len(data) < _TIMES_PREAMBLE.size:
        return "%s: %d bytes, shorter than its preamble" % (where, len(data))
    magic, _, features = _TIMES_PREAMBLE.unpack_from(data)
    if magic != TIMES_MAGIC:
        return "%s: not a times file (starts %r)" % (where, magic)
    if features & ~KNOWN_TIMES_FEATURES:
        return "%s: written by a newer fbrec (features 0x%x, which this one does not know)" % (
            where, features & ~KNOWN_TIMES_FEATURES)
    return None


def decode_time_records(data, offset, count):
    """[(number, flags, kind, micros), or None where the CRC fails] of `count` records of data
    from `offset`."""
    out = []
    crc32, unpack_from, body_bytes = zlib.crc32, _TIME_RECORD.unpack_from, _TIME_RECORD.size
    check_from = _CRC.unpack_from
    for at in range(offset, offset + count * TIME_RECORD_BYTES, TIME_RECORD_BYTES):
        if crc32(data[at:at + body_bytes]) & 0xFFFFFFFF != check_from(data, at + body_bytes)[0]:
            out.append(None)
        else:
            out.append(unpack_from(data, at))
    return out


def usable_time_record(record):
    """Whether a decoded record is one this build takes a time from: kind 0, flags known."""
    return record is not None and record[2] == KIND_FILE_TIME and not record[1] & ~KNOWN_FLAGS


def parse_times(data, where="times file"):
    """A whole times file's bytes as Times (readers take it by offset: fbrec.timestable)."""
    problem = times_preamble_problem(data, where)
    if problem is not None:
        return Times(problem=problem)
    count = (len(data) - _TIMES_PREAMBLE.size) // TIME_RECORD_BYTES
    decoded = decode_time_records(data, _TIMES_PREAMBLE.size, count)
    readable = decoded.index(None) if None in decoded else count
    records = [(number, flags, micros) for number, flags, kind, micros in decoded[:readable]
               if usable_time_record((number, flags, kind, micros))]
    return Times(unpack_times_preamble(data)[1], records,
                 torn_bytes=len(data) - _TIMES_PREAMBLE.size - readable * TIME_RECORD_BYTES)


def pack_chunk_header(needed, size, width, height):
    return _CHUNK_HEADER.pack(needed, size, width, height)


def unpack_chunk_header(data):
    """(leftoverDataNeeded, leftoverDataSize, width, height) from the front of a recorded chunk."""
    return _CHUNK_HEADER.unpack_from(data)


def chunk_header_problem(needed, size):
    """Why a chunk header's carry-over pair cannot be played, or None when it is sound.

    Only (0, 0) and (516, 4..515) are ever recorded; anything else is damage.
    """
    # The stream's sizes, through its module: layout's own constants are those of its files.
    raw = stream.RAW_BYTES
    if (needed, size) == (0, 0) or (needed == raw and stream.UNIT_HEAD_BYTES <= size < raw):
        return None
    return "damaged chunk header: carry-over pair (%d, %d)" % (needed, size)


def is_index_file(name):
    """Whether name is one the keyframe index writes inside INDEX_DIR (fbrec.keyframes)."""
    stem, dot, suffix = name.partition(".")
    return (name in ("manifest", "files") or name.startswith(TEMP_PREFIX) or
            (suffix == "kf" and canonical_number(stem) is not None))


def is_recording(directory):
    return os.path.isfile(head_path(directory))


def leftover_temporaries(directory):
    """Names of temporary files a killed writer left behind (never part of the recording)."""
    return sorted(n for n in files.names(directory) if n.startswith(TEMP_PREFIX))


def _open_lock(path, flags):
    """A descriptor of the lock file, which must be a regular file: opened non-blocking and
    without following a link, so that a pipe or link put there neither stalls nor leads out."""
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), 0o644)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise FbrecError("%s: %s, not a lock file" % (path, files.kind_of(mode)))
    return fd


class Lock(object):
    """An exclusive flock() on DIRECTORY/lock, so that two writers never share a recording."""

    def __init__(self, directory):
        self.path = os.path.join(directory, LOCK_NAME)
        self._fd = None
        try:
            self._fd = _open_lock(self.path, os.O_RDWR | os.O_CREAT)
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError) as e:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None
            if e.errno in (errno.EAGAIN, errno.EACCES):
                raise FbrecError("%s: another writer is recording here" % directory)
            if e.errno == errno.ELOOP:
                raise FbrecError("%s: a symbolic link, not a lock file" % self.path)
            raise FbrecError(os_message(self.path, e))

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def writer_holding(directory):
    """The lock file's path while a writer records into directory, else None."""
    path = os.path.join(directory, LOCK_NAME)
    try:
        fd = _open_lock(path, os.O_RDONLY)
    except (OSError, FbrecError):
        # No lock file, or something that no writer made and no writer can hold.
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except (IOError, OSError) as e:
        if e.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
            return path
        raise
    finally:
        os.close(fd)
    return None
