"""Turning a recording's data files into the compressed kind and back (`fbrec pack`, `unpack`).

    result = convert(directory, compress=True, report=print)   # Converted: counts and bytes

Only data files (N.out, a regular file) are ever rewritten, each by a whole file renamed over
it (fbrec.files), its modification time kept, as readers of the bare layout spread files by
their times when a head file lacks them. The writer's lock is held throughout, so no writer
records meanwhile and a running one makes it refuse. Files are written in batches, made
durable with one flush, and only then renamed: a run stopped anywhere leaves every data file
whole, of one kind or the other, and readers read both; what it leaves behind is temporaries,
which readers ignore and a later pack, unpack or record --force does not mind.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import os
import stat

from fbrec import datafile, files, layout
from fbrec.errors import Damage, FbrecError

# Files converted between two flushes: the temporaries in flight at once.
BATCH_FILES = 256


class Converted(object):
    """What a conversion did: files rewritten, files already of the kind asked for (or, when
    packing, left bare as compression would not make them smaller), and the bytes on disk
    of the files rewritten, before and after."""

    def __init__(self):
        self.rewritten = self.left = self.bytes_before = self.bytes_after = 0
        self.problems = []


def convert(directory, compress=True, report=lambda line: None):
    """Rewrites every data file of the recording in directory as compressed (or bare, when
    not compress); a file that cannot be read or decoded is left as it is and reported as
    Damage. FbrecError when directory is not a recording or a writer records into it."""
    if os.path.islink(os.path.normpath(directory)):
        raise FbrecError("%s: a symbolic link; not converted" % directory)
    if not os.path.isdir(directory) or not layout.is_recording(directory):
        raise FbrecError("%s: not a recording (no head file '%s')" % (directory, layout.HEAD_NAME))
    lock = layout.Lock(directory)
    done = Converted()
    try:
        numbers = sorted(n for n in map(layout.data_number, os.listdir(directory))
                         if n is not None)
        for start in range(0, len(numbers), BATCH_FILES):
            _convert_batch(directory, numbers[start:start + BATCH_FILES], compress, done, report)
    finally:
        lock.release()
    return done


def _convert_batch(directory, numbers, compress, done, report):
    pending = []  # (temporary, path, the stat of the file read)
    try:
        for number in numbers:
            path = layout.data_path(directory, number)
            made = _converted_copy(path, compress, done, report)
            if made is not None:
                pending.append((made[0], path, made[1]))
        if not pending:
            return
        files.sync_files(directory, [temp for temp, _, _ in pending])
        for temp, path, read in pending:
            if not _same_file(path, read):
                files.remove_quietly(temp)
                _problem(done, report, "%s: changed while it was converted; left as it is" % path)
                continue
            files.rename_into_place(temp, path)
            done.rewritten += 1
            done.bytes_before += read.st_size
            done.bytes_after += os.lstat(path).st_size
        pending = []
        files.sync_path(directory)
    finally:
        for temp, _, _ in pending:
            files.remove_quietly(temp)


def _converted_copy(path, compress, done, report):
    """(temporary, stat) of the file at path written in the other kind, or None where it is
    left: already of the kind asked for, not smaller compressed, or unreadable (reported)."""
    read = files.lstat_or_none(path)
    try:
        stored = files.read_whole(path, layout.MAX_DATA_FILE_BYTES)
    except files.UnreadableFile as e:
        if not e.missing:  # gone since the listing: nothing to convert
            _problem(done, report, str(e))
        return None
    if datafile.is_compressed(stored) == compress:
        done.left += 1
        return None
    if compress:
        new = datafile.encode(stored)
        if new is stored:
            done.left += 1
            return None
    else:
        try:
            new = datafile.decode(stored)
        except datafile.Damaged as e:
            _problem(done, report, "%s: compressed data file: %s; left as it is" % (path, e))
            return None
    temp = files.write_temporary(path, new)
    try:
        _keep_times(temp, read)
    except BaseException:
        files.remove_quietly(temp)
        raise
    return temp, read


def _keep_times(path, read):
    if hasattr(read, "st_mtime_ns"):
        os.utime(path, ns=(read.st_atime_ns, read.st_mtime_ns))
    else:
        os.utime(path, (read.st_atime, read.st_mtime))


def _same_file(path, read):
    """Whether path is still the regular file read (a writer's lock keeps others' writers out,
    not a person's hand)."""
    now = files.lstat_or_none(path)
    return (now is not None and stat.S_ISREG(now.st_mode) and
            (now.st_dev, now.st_ino, now.st_size, now.st_mtime) ==
            (read.st_dev, read.st_ino, read.st_size, read.st_mtime))


def _problem(done, report, text):
    line = Damage(text)
    done.problems.append(line)
    report(line)

