"""Files written whole or not at all, and read back: the one way the package touches its files.

Every file is written under a temporary name of its own in the directory it belongs in and
renamed into place, so a reader sees either the old or the new file, never a torn one. The
temporary name is new for each write (".tmp-" and random letters before the file's name, so
that its ending, which picks a format, stays) and is created with O_EXCL and O_NOFOLLOW: a file
or symbolic link already there under any name is never opened, written or removed. A rename
only ever replaces a regular file; a directory, symbolic link, pipe or device in the way is
refused.

Every file is read the same way: only a regular file (a symbolic link, pipe, device or
directory is refused, looked at before opening and checked again on the open descriptor, which
is opened non-blocking so that a pipe swapped in between cannot stall it), and never more than
a cap the caller states.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import collections
import ctypes
import functools
import errno
import os
import stat
import tempfile

from fbrec.errors import FbrecError

TEMP_PREFIX = ".tmp-"
# What a caller that names no cap of its own reads at most.
READ_CAP_BYTES = 64 << 20
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_READ_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | _CLOEXEC
# Appended to and read back by the same descriptor (writes go to the end whatever the offset).
_APPEND_FLAGS = os.O_RDWR | os.O_APPEND | os.O_NONBLOCK | os.O_NOFOLLOW | _CLOEXEC
_NEW_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISLNK, "a symbolic link"),
          (stat.S_ISFIFO, "a pipe (FIFO)"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


class UnreadableFile(FbrecError):
    """A file that is missing, not a regular file, larger than its cap, or failed to read;
    reason is the text after the path, missing says which of these."""

    def __init__(self, path, reason, missing=False):
        FbrecError.__init__(self, "%s: %s" % (path, reason))
        self.path, self.reason, self.missing = path, reason, missing


def kind_of(mode):
    """'a directory', 'a pipe (FIFO)', ... for a mode that is not a regular file's."""
    for test, name in _KINDS:
        if test(mode):
            return name
    return "not a regular file"


def lstat_or_none(path):
    try:
        return os.lstat(path)
    except OSError as e:
        if e.errno in (errno.ENOENT, errno.ENOTDIR):
            return None
        raise


# What tells a reader that a file changed since it last looked: its size and modification time
# (seconds).
Stamp = collections.namedtuple("Stamp", "size mtime")


def names(directory):
    """The names in a directory, one at a time (a recording can hold millions: no list of them
    all); 2.7, which has no scandir, lists them whole. OSError as os.listdir raises it."""
    scandir = getattr(os, "scandir", None)
    if scandir is None:
        return iter(os.listdir(directory))
    return (entry.name for entry in scandir(directory))


def stamp(path, follow_links=False):
    """The Stamp of what is at path (of a symbolic link itself unless follow_links), or None
    when it cannot be looked at."""
    try:
        st = os.stat(path) if follow_links else os.lstat(path)
    except OSError:
        return None
    return Stamp(st.st_size, st.st_mtime)


def mtime(path):
    """When what is at path (a link itself) was last modified, in seconds, or None."""
    found = stamp(path)
    return None if found is None else found.mtime


def open_regular(path, cap=READ_CAP_BYTES):
    """A descriptor of the regular file at path, at most cap bytes long; UnreadableFile else."""
    return _open_regular(path, cap)[0]


def open_regular_sized(path, cap=READ_CAP_BYTES):
    """(descriptor, size) of open_regular(): the size as the descriptor's stat gave it."""
    return _open_regular(path, cap)


def open_for_append(path, cap=READ_CAP_BYTES):
    """(descriptor, size) of the regular file at path, at most cap bytes long, opened to append
    to (and read from); UnreadableFile else. Nothing is created: a file appended to is made
    whole first (write_new)."""
    return _open_regular(path, cap, _APPEND_FLAGS)


def _check_regular(path, mode):
    if not stat.S_ISREG(mode):
        raise UnreadableFile(path, "%s, not a regular file" % kind_of(mode))


def _open_regular(path, cap, flags=_READ_FLAGS):
    """(descriptor, size) of open_regular()."""
    try:
        _check_regular(path, os.lstat(path).st_mode)
        fd = os.open(path, flags)
    except OSError as e:
        missing = e.errno in (errno.ENOENT, errno.ENOTDIR)
        if e.errno == errno.ELOOP:
            raise UnreadableFile(path, "a symbolic link, not a regular file")
        raise UnreadableFile(path, "missing" if missing else e.strerror, missing)
    try:
        st = os.fstat(fd)
        _check_regular(path, st.st_mode)
        if st.st_size > cap:
            raise UnreadableFile(path, "%d bytes, more than the %d that such a file can hold"
                                 % (st.st_size, cap))
    except BaseException:
        os.close(fd)
        raise
    return fd, st.st_size


def read_whole(path, cap=READ_CAP_BYTES):
    """A regular file's bytes, at most cap of them; UnreadableFile naming the path else.

    os-level calls, as a recording can hold many thousands of small files. What is read is the
    size the open file had, which is within cap: bytes added while it is read are not taken
    (the package's files are renamed into place whole, never grown).
    """
    fd, size = _open_regular(path, cap)
    try:
        return read_up_to(functools.partial(os.read, fd), size)
    except OSError as e:
        raise UnreadableFile(path, e.strerror)
    finally:
        os.close(fd)


def read_up_to(read, count):
    """count bytes by read(n) (a file's read, or os.read's of a descriptor), fewer only where
    the file ends."""
    parts = []
    while count:
        part = read(count)
        if not part:
            break
        parts.append(part)
        count -= len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _random_name(path):
    directory, name = os.path.split(os.path.abspath(path))
    tag = binascii.hexlify(os.urandom(6)).decode("ascii")
    return os.path.join(directory, "%s%s-%s" % (TEMP_PREFIX, tag, name))


def new_temporary(path):
    """(descriptor, name) of a new, empty file beside path, made only by this call."""
    for _ in range(100):
        temp = _random_name(path)
        try:
            return os.open(temp, _NEW_FLAGS, 0o644), temp
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise OSError(e.errno, e.strerror, path)
    raise OSError(errno.EEXIST, "no free temporary name", path)


def new_temporary_directory(path):
    """A new, empty directory beside path (mode 0700), made only by this call."""
    directory, name = os.path.split(os.path.abspath(path))
    return tempfile.mkdtemp(prefix=TEMP_PREFIX, suffix="-" + name, dir=directory)


def check_replaceable(path):
    """FbrecError unless path is absent or a regular file: nothing else is ever replaced."""
    st = lstat_or_none(path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise FbrecError("%s: %s; only a regular file is ever replaced"
                         % (path, kind_of(st.st_mode)))


def rename_into_place(temp, path):
    """Renames the temporary file temp over path; refuses (removing temp) what check_replaceable
    refuses, and checks that temp is still the regular file this package made."""
    try:
        check_replaceable(path)
        st = os.lstat(temp)
        if not stat.S_ISREG(st.st_mode):
            raise FbrecError("%s: %s, not the file written" % (temp, kind_of(st.st_mode)))
        os.rename(temp, path)
    except BaseException:
        remove_quietly(temp)
        raise


def remove_quietly(path):
    """Removes a file this package made, if it is still there."""
    try:
        os.remove(path)
    except OSError:
        pass


class Replacing(object):
    """Gives the name of a new temporary file beside path to write (by name, as libraries that
    pick a format by its ending want) and renames it to path when the block ends well; removes
    the temporary file when it does not:

        with Replacing(out) as temp:
            image.save(temp)
    """

    def __init__(self, path):
        self.path = path
        self.temp = None

    def __enter__(self):
        fd, self.temp = new_temporary(self.path)
        os.close(fd)
        return self.temp

    def __exit__(self, kind, value, traceback):
        if kind is None:
            rename_into_place(self.temp, self.path)
        else:
            remove_quietly(self.temp)
        return False


def _write_all(fd, parts):
    if not isinstance(parts, tuple):
        # An iterable of parts, written as they come: a large file is never whole in memory.
        for part in parts:
            _write_all(fd, (part,))
        return
    if len(parts) > 1 and hasattr(os, "writev"):
        done = os.writev(fd, parts)
        rest = b"".join(parts)[done:] if done < sum(len(p) for p in parts) else b""
    else:
        rest = parts[0] if len(parts) == 1 else b"".join(parts)  # a large part is not copied
    view = memoryview(rest)
    while view:
        view = view[os.write(fd, view):]


def write_atomic(path, data, sync=False, early=False):
    """Writes data (bytes, a tuple of bytes joined in order, or an iterable of bytes written as
    it yields them) under a new temporary name beside path, then renames it over path.

    With sync the file is fsynced before the rename, so that after a power cut the name
    points at whole contents; with early its writeback is only started (start_writeback).
    A failed write removes the temporary file and re-raises: OSError naming path, or
    FbrecError when path is something other than a regular file.
    """
    rename_into_place(write_temporary(path, data, sync, early), path)


def write_temporary(path, data, sync=False, early=False):
    """The name of a new temporary file beside path holding data, for the caller to rename
    into place (rename_into_place) or remove; write_atomic's first half."""
    fd, temp = new_temporary(path)
    try:
        try:
            _write_all(fd, (data,) if isinstance(data, (bytes, bytearray)) else data)
            if sync:
                os.fsync(fd)
            elif early:
                start_writeback(fd)
        finally:
            os.close(fd)
    except EnvironmentError as e:
        remove_quietly(temp)
        if e.errno is None:
            raise
        # Named after the file meant, not its temporary name.
        raise OSError(e.errno, e.strerror, path)
    except BaseException:
        remove_quietly(temp)
        raise
    return temp


def write_new(path, data):
    """Writes data (bytes) to path unless something is there already, never over it: True when
    this call made the file, False when one stood there (left as it was).

    The file is written and fsynced under a temporary name, then linked to path, which fails
    on anything in the way: so whoever opens path finds it whole, however many processes make
    it at once."""
    fd, temp = new_temporary(path)
    try:
        try:
            _write_all(fd, (data,))
            os.fsync(fd)
        finally:
            os.close(fd)
        os.link(temp, path)
    except EnvironmentError as e:
        if e.errno == errno.EEXIST:
            return False
        raise OSError(e.errno, e.strerror, path)
    finally:
        remove_quietly(temp)
    sync_path(os.path.dirname(os.path.abspath(path)))
    return True


def sync_path(path):
    """fsyncs a file, or a directory to make the renames inside it durable."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | _CLOEXEC)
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
        fd = os.open(directory, os.O_RDONLY | _CLOEXEC)
        try:
            if _SYNCFS(fd) == 0:
                return
        finally:
            os.close(fd)
    for path in paths:
        sync_path(path)
    sync_path(directory)
