"""The recording layout on disk: file names, the head file, atomic writes and the lock.

A recording is one directory holding:

    N.out       one recorded chunk each, numbered upwards without gaps from 0: the 16-byte
                chunk header (leftoverDataNeeded, leftoverDataSize, width, height as
                little-endian signed 32-bit integers) and then the chunk's stream bytes
    head        12 bytes, three little-endian unsigned 32-bit words: the number of the first
                raw data file present, the number of files present from it, and the recording
                time in whole seconds that those files cover
    lock        held with flock() while a writer records; the kernel drops it if the writer dies

Every file is written under a temporary name in the same directory and renamed into place, so a
reader sees either the old or the new file, never a torn one.
"""

from __future__ import absolute_import, division, print_function

import ctypes
import errno
import fcntl
import os
import struct

from fbrec.errors import FbrecError

HEAD_NAME = "head"
LOCK_NAME = "lock"
DATA_SUFFIX = ".out"
TEMP_PREFIX = ".tmp-"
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


def read_whole(path):
    """A file's bytes; os-level calls, as a recording can hold many thousands of small files."""
    fd = os.open(path, os.O_RDONLY)
    try:
        parts, size = [], os.fstat(fd).st_size
        while True:
            part = os.read(fd, max(size, 1 << 16))
            if not part:
                return b"".join(parts)
            parts.append(part)
    finally:
        os.close(fd)


def _write_all(fd, parts):
    if len(parts) > 1 and hasattr(os, "writev"):
        done = os.writev(fd, parts)
        rest = b"".join(parts)[done:] if done < sum(len(p) for p in parts) else b""
    else:
        rest = b"".join(parts)
    view = memoryview(rest)
    while view:
        view = view[os.write(fd, view):]


def write_atomic(path, data, sync=False, early=False):
    """Writes data (bytes, or a tuple of bytes joined in order) under a temporary name beside
    path, then renames it over path.

    With sync the file is fsynced before the rename, so that after a power cut the name
    points at whole contents; with early its writeback is only started (start_writeback).
    A failed write removes the temporary file and re-raises.
    """
    directory, name = os.path.split(path)
    temp = os.path.join(directory, TEMP_PREFIX + name)
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            _write_all(fd, data if isinstance(data, tuple) else (data,))
            if sync:
                os.fsync(fd)
            elif early:
                start_writeback(fd)
        finally:
            os.close(fd)
        os.rename(temp, path)
    except EnvironmentError as e:
        _remove_quietly(temp)
        if e.errno is None:
            raise
        # Named after the file meant, not its temporary name.
        raise OSError(e.errno, e.strerror, path)
    except Exception:
        _remove_quietly(temp)
        raise


def sync_path(path):
    """fsyncs a file, or a directory to make the renames inside it durable."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _libc_function(name, argtypes):
    """A Linux system call wrapper of the C library, or None where there is none."""
    try:
        function = getattr(ctypes.CDLL(None, use_errno=True), name)
    except (AttributeError, OSError):
        return None
    function.argtypes = argtypes
    return function


_SYNCFS = _libc_function("syncfs", [ctypes.c_int])
_SYNC_FILE_RANGE = _libc_function("sync_file_range",
                                  [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint])
_SYNC_FILE_RANGE_WRITE = 2


def start_writeback(fd):
    """Starts writing a file's dirty pages to disk without waiting, so that a later flush
    finds little left to do; a no-op where the system has no sync_file_range."""
    if _SYNC_FILE_RANGE is not None:
        _SYNC_FILE_RANGE(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)


def sync_files(directory, paths):
    """Makes the given files in directory durable, and the directory itself.

    One syncfs() of the file system does it in a single journal commit, where an fsync per
    file commits once each; without syncfs the files are fsynced one by one.
    """
    if _SYNCFS is not None:
        fd = os.open(directory, os.O_RDONLY)
        try:
            if _SYNCFS(fd) == 0:
                return
        finally:
            os.close(fd)
    for path in paths:
        sync_path(path)
    sync_path(directory)


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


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
