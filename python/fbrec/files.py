"""Files written whole or not at all, and read back: the one way the package touches its files.

Every file is written under a temporary name in the directory it belongs in and renamed into
place, so a reader sees either the old or the new file, never a torn one.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import ctypes
import os

TEMP_PREFIX = ".tmp-"


def temporary_beside(path):
    """The temporary name a file is written under before it is renamed to path."""
    directory, name = os.path.split(os.path.abspath(path))
    return os.path.join(directory, TEMP_PREFIX + name)


def remove_quietly(path):
    """Removes a file this package made, if it is still there."""
    try:
        os.remove(path)
    except OSError:
        pass


class Replacing(object):
    """Writes a file under its temporary name and renames it to path when the block ends well;
    removes the temporary file when it does not:

        with Replacing(out) as temp:
            image.save(temp)
    """

    def __init__(self, path):
        self.path = path
        self.temp = temporary_beside(path)

    def __enter__(self):
        return self.temp

    def __exit__(self, kind, value, traceback):
        if kind is None:
            try:
                os.rename(self.temp, self.path)
                return False
            except EnvironmentError:
                remove_quietly(self.temp)
                raise
        remove_quietly(self.temp)
        return False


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
    temp = temporary_beside(path)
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
        remove_quietly(temp)
        if e.errno is None:
            raise
        # Named after the file meant, not its temporary name.
        raise OSError(e.errno, e.strerror, path)
    except Exception:
        remove_quietly(temp)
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
