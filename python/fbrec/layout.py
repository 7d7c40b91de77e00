"""The recording layout on disk: file names, the head file, atomic writes and the lock.

A recording is one directory holding:

    N.out       one recorded chunk each, numbered upwards without gaps from 0: the 16-byte
                chunk header (leftoverDataNeeded, leftoverDataSize, width, height as
                little-endian signed 32-bit integers) and then the chunk's stream bytes
    head        12 bytes, three little-endian unsigned 32-bit words: the number of the first
                raw data file present, the number of files present from it, and the recording
                time in whole seconds that those files cover
    lock        held with flock() while a writer records; the kernel drops it if the writer dies

Every file is written whole under a temporary name and renamed into place (fbrec.files).
"""

from __future__ import absolute_import, division, print_function

import errno
import fcntl
import os
import stat
import struct

from fbrec import files
from fbrec.errors import FbrecError
from fbrec.files import TEMP_PREFIX

HEAD_NAME = "head"
LOCK_NAME = "lock"
INDEX_DIR = ".keyframes"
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


def data_name(number):
    return "%d%s" % (number, DATA_SUFFIX)


def data_path(directory, number):
    return os.path.join(directory, data_name(number))


def data_number(name):
    """The number of a data file's name as data_name() spells it ("7.out", not "007.out"),
    else None."""
    stem = name[:-len(DATA_SUFFIX)]
    if name.endswith(DATA_SUFFIX) and stem.isdigit() and str(int(stem)) == stem:
        return int(stem)
    return None


def head_path(directory):
    return os.path.join(directory, HEAD_NAME)


def pack_head(first, count, seconds):
    return _HEAD.pack(first, count, seconds)


def unpack_head(data, where="head file"):
    """(first, count, seconds) from a head file's bytes; FbrecError naming `where` if short."""
    if len(data) < HEAD_BYTES:
        raise FbrecError("%s: %d bytes, a head file has %d" % (where, len(data), HEAD_BYTES))
    return _HEAD.unpack_from(data)


def pack_chunk_header(needed, size, width, height):
    return _CHUNK_HEADER.pack(needed, size, width, height)


def unpack_chunk_header(data):
    """(leftoverDataNeeded, leftoverDataSize, width, height) from the front of a recorded chunk."""
    return _CHUNK_HEADER.unpack_from(data)


def chunk_header_problem(needed, size):
    """Why a chunk header's carry-over pair cannot be played, or None when it is sound.

    Only (0, 0) and (516, 4..515) are ever recorded; anything else is damage.
    """
    if (needed, size) == (0, 0) or (needed == 516 and 4 <= size <= 515):
        return None
    return "damaged chunk header: carry-over pair (%d, %d)" % (needed, size)


def is_index_file(name):
    """Whether name is one the keyframe index writes inside INDEX_DIR (fbrec.keyframes)."""
    stem, dot, suffix = name.partition(".")
    return (name in ("manifest", "files") or name.startswith(TEMP_PREFIX) or
            (suffix == "kf" and stem.isdigit() and str(int(stem)) == stem))


def is_recording(directory):
    return os.path.isfile(head_path(directory))


def leftover_temporaries(directory):
    """Names of temporary files a killed writer left behind (never part of the recording)."""
    return sorted(n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX))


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
            raise FbrecError("%s: %s" % (self.path, e.strerror))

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
