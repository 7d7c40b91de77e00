"""What the commands do with an output path that is already there: the one set of rules.

    absent                 written
    a regular file         replaced with --force (the new file renamed over it whole)
    a directory            for an export of numbered frames only, and with --force only when it
                           holds nothing but an earlier export's frames (NNNNNN.png files); its
                           frames are then removed and the directory replaced; any other
                           directory is refused, --force or not
    a pipe or character    written into where the output is a stream (serve --write, --last-frame:
    device                 the user named it on purpose, also through a link such as
                           /dev/stdout), refused elsewhere; never replaced
    a symbolic link, a     refused, --force or not: what a link leads to is not the output named
    socket, anything else

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import errno
import fcntl
import os
import re
import stat

from fbrec import files
from fbrec.errors import FbrecError, os_message

# The names an export of frames gives its pictures (fbrec.cli.encoders.PngDirectory).
FRAME_NAME = re.compile(r"^[0-9]{6}\.png$")


def frame_name(number):
    return "%06d.png" % number


def _refusal(path, what):
    return FbrecError("%s: %s; not replaced, --force or not" % (path, what))


def check(path, force, directory=False, into_special=False):
    """FbrecError when an output may not be written to path: see the rules above.

    directory: the output is a directory of frames; into_special: a stream that may be written
    into a pipe or character device.
    """
    check_name(path)
    found = files.lstat_or_none(path)
    if found is None:
        return
    mode = found.st_mode
    if into_special and _is_special(path):
        return
    if stat.S_ISDIR(mode):
        if not directory:
            raise _refusal(path, "a directory")
        strangers = _strangers(path)
        if strangers:
            raise _refusal(path, "a directory holding %s, which no export of frames writes"
                           % strangers[0])
    elif not stat.S_ISREG(mode):
        raise _refusal(path, files.kind_of(mode))
    elif directory:
        raise _refusal(path, "a file, where frames go in a directory")
    if not force:
        raise FbrecError("%s: exists (--force overwrites it)" % path)


def check_name(path):
    """FbrecError when path has no name of its own ("", "/", "frames/."): a new output's
    temporary file would be made beside the directory it stands for, which no rename
    replaces."""
    if os.path.basename(path.rstrip(os.sep)) in ("", ".", ".."):
        raise FbrecError("\"%s\": names no output of its own (give a file or directory name)" % path)


def _is_special(path):
    """Whether path is, or links to, a pipe or character device."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)


def _strangers(directory):
    """Names in directory that are not an export's frames as regular files."""
    names = sorted(os.listdir(directory))
    return [n for n in names if not FRAME_NAME.match(n) or
            not stat.S_ISREG(os.lstat(os.path.join(directory, n)).st_mode)]


def temporary_file(path):
    """The name of a new, empty file beside path for a library to write by name."""
    fd, temp = files.new_temporary(path)
    os.close(fd)
    return temp


def remove_frames(directory):
    """Removes an export's frames from directory and the directory, and nothing else: a
    directory that holds anything more is left as it is."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if FRAME_NAME.match(name) and stat.S_ISREG(os.lstat(path).st_mode):
            os.remove(path)
    try:
        os.rmdir(directory)
    except OSError as e:
        if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise


def replace_directory(temp, out):
    """Puts the directory of frames temp in place as out; an out already there must pass
    check() again (an earlier export's frames only), is moved aside under a name of its own
    and loses its frames."""
    if files.lstat_or_none(out) is None:
        os.rename(temp, out)
        return
    check(out, True, directory=True)
    # The rename replaces the empty directory made for it, never anything else.
    aside = files.new_temporary_directory(out)
    try:
        os.rename(out, aside)
    except OSError:
        os.rmdir(aside)
        raise
    os.rename(temp, out)
    remove_frames(aside)


class Writing(object):
    """A binary file object for a stream written to path: into a pipe or character device the
    user named (opened non-blocking, so a pipe without a reader is refused rather than waited
    on), else a new temporary file renamed over path when the block ends well.

        with Writing(path) as f:
            f.write(data)
    """

    def __init__(self, path):
        self.path = path
        self.temp = None
        self.file = None

    def __enter__(self):
        if _is_special(self.path):
            self.file = os.fdopen(self._open_special(), "wb")
        else:
            fd, self.temp = files.new_temporary(self.path)
            self.file = os.fdopen(fd, "wb")
        return self.file

    def _open_special(self):
        # Through a link too (/dev/stdout): what is opened is checked to be special again.
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:
                raise FbrecError("%s: a pipe that no program reads" % self.path)
            raise FbrecError(os_message(self.path, e))
        mode = os.fstat(fd).st_mode
        if not (stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)):
            os.close(fd)
            raise _refusal(self.path, files.kind_of(mode))
        # Opened: from here on a slow reader slows the writer, as a pipe should.
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return fd

    def __exit__(self, kind, value, traceback):
        try:
            self.file.close()
        except EnvironmentError:
            if kind is None:
                if self.temp is not None:
                    files.remove_quietly(self.temp)
                raise
        if self.temp is None:
            return False
        if kind is None:
            files.rename_into_place(self.temp, self.path)
        else:
            files.remove_quietly(self.temp)
        return False
