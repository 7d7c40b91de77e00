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
import struct

from fbrec.errors import FbrecError
from fbrec.files import TEMP_PREFIX

HEAD_NAME = "head"
LOCK_NAME = "lock"
DATA_SUFFIX = ".out"
HEAD_BYTES = 12
CHUNK_HEADER_BYTES = 16
_HEAD = struct.Struct("<III")
_CHUNK_HEADER = struct.Struct("<iiii")


def data_name(number):
    return "%d%s" % (number, DATA_SUFFIX)


def data_path(directory, number):
    return os.path.join(directory, data_name(number))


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


def is_recording(directory):
    return os.path.isfile(head_path(directory))


def leftover_temporaries(directory):
    """Names of temporary files a killed writer left behind (never part of the recording)."""
    return sorted(n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX))


class Lock(object):
    """An exclusive flock() on DIRECTORY/lock, so that two writers never share a recording."""

    def __init__(self, directory):
        self.path = os.path.join(directory, LOCK_NAME)
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError) as e:
            os.close(self._fd)
            self._fd = None
            if e.errno in (errno.EAGAIN, errno.EACCES):
                raise FbrecError("%s: another writer is recording here" % directory)
            raise

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def writer_holding(directory):
    """The lock file's path while a writer records into directory, else None."""
    path = os.path.join(directory, LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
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
