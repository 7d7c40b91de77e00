"""Hostile recordings for the tests, and what the tests watch while the tools meet them
(Python 2.7 and 3): a tree snapshot of the surroundings, and a run bounded in time whose
peak memory is measured.

Every hostile class is a function that spoils a copy of a sound recording in place; `outside`
is a directory beside it holding what a link may lead to (its contents must never change).
"""

from __future__ import absolute_import, division

import hashlib
import json
import os
import stat
import zlib

from fbrec import keyframes, layout
from fbrec.keyframes import INDEX_DIR

KIB = 1024


def tree(root, skip=()):
    """{relative path: (kind, size, mtime_ns, link target)} of everything under root, looked
    at without following a link or opening a file; paths in skip (and below them) left out."""
    found = {}
    for directory, names, others in os.walk(root):
        for name in sorted(names + others):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if any(relative == s or relative.startswith(s + os.sep) for s in skip):
                continue
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            size = st.st_size if not stat.S_ISDIR(st.st_mode) else None
            found[relative] = (kind, size, int(st.st_mtime * 1e6), target)
        names[:] = [n for n in names if not os.path.islink(os.path.join(directory, n))]
    return found


def decoys(outside):
    """Files and a directory that a link in a recording may lead to."""
    os.mkdir(outside)
    with open(os.path.join(outside, "victim.txt"), "wb") as f:
        f.write(b"the user's file\n")
    folder = os.path.join(outside, "folder")
    os.mkdir(folder)
    for name in ("manifest", "files", "1.kf", "7.kf", "notes.txt"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"the user's " + name.encode("ascii") + b"\n")


def copy_recording(source, target):
    """A copy of a recording whose index matches the copy: Python 2.7 copies mtimes as floats,
    which may round them to another microsecond than the index recorded."""
    import shutil
    shutil.copytree(source, target)
    keyframes.open_index(target)


def _replace(path, make):
    os.remove(path)
    make(path)


def _middle(rec):
    numbers = sorted(n for n in map(layout.data_number, os.listdir(rec)) if n is not None)
    return numbers[len(numbers) // 2]


def _keyframe_file(rec):
    index = os.path.join(rec, INDEX_DIR)
    return os.path.join(index, sorted(n for n in os.listdir(index) if n.endswith(".kf"))[0])


def _manifest(rec):
    with open(os.path.join(rec, INDEX_DIR, "manifest"), "rb") as f:
        return json.loads(f.read().decode("ascii"))


def write_manifest(rec, manifest):
    with open(os.path.join(rec, INDEX_DIR, "manifest"), "wb") as f:
        f.write(json.dumps(manifest).encode("ascii"))


def bomb(inflated_bytes):
    """zlib data of that many zero bytes (rounded down to 16 MiB pieces, at least one): blocks
    after a full flush stand alone, so one compressed piece is repeated."""
    piece_bytes = 16 << 20
    pieces = max(1, inflated_bytes // piece_bytes)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = packer.compress(bytes(bytearray(piece_bytes))) + packer.flush(zlib.Z_FULL_FLUSH)
    end = packer.flush()
    check = 1
    zeros = bytes(bytearray(piece_bytes))
    for _ in range(pieces):
        check = zlib.adler32(zeros, check)
    return b"\x78\xda" + piece * pieces + end + bytearray.fromhex("%08x" % (check & 0xFFFFFFFF))


def _bomb_keyframe(rec):
    """The first keyframe's file made a zlib bomb within the size its manifest row may state,
    the row's size and checksum made to match: only the inflation cap stops it."""
    manifest = _manifest(rec)
    keyframe = manifest["keyframes"][0]
    blob = bomb(0)  # 16 KiB that inflate to 16 MiB
    path = os.path.join(rec, INDEX_DIR, "%d.kf" % keyframe["number"])
    with open(path, "wb") as f:
        f.write(blob)
    keyframe.update(bytes=len(blob), sha256=hashlib.sha256(blob).hexdigest())
    write_manifest(rec, manifest)


def _link(target):
    return lambda path: os.symlink(target, path)


def _sparse(path):
    with open(path, "r+b") as f:
        f.truncate(4 << 30)


def _head(first, count, seconds):
    def spoil(rec, outside):
        with open(layout.head_path(rec), "wb") as f:
            f.write(layout.pack_head(first, count, seconds))
    return spoil


def _odd_digit_names(rec, outside):
    """Names of digits that are not ASCII: a superscript two, which str.isdigit() takes and
    int() refuses, and an Arabic-Indic three, which both take; as a data file (a copy of a
    sound one, under a name no writer gives) and as a keyframe."""
    names = (u"\u00b2.out", u"\u0663.out", os.path.join(INDEX_DIR, u"\u00b2.kf"))
    with open(layout.data_path(rec, _middle(rec)), "rb") as f:
        data = f.read()
    for name in names:
        with open(os.path.join(rec, name.encode("utf-8") if bytes is str else name), "wb") as f:
            f.write(data)


def _times_start(rec, outside):
    """The times file's wall-clock start at the least a preamble can hold (2.7's gmtime once
    raised ValueError on it)."""
    path = layout.times_path(rec)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(layout.pack_times_preamble(-(1 << 63)) + data[24:])


def _marks(make):
    """A class that puts something hostile where the marks file goes."""
    def spoil(rec, outside):
        path = layout.marks_path(rec)
        if os.path.lexists(path):
            os.remove(path)
        make(path, outside)
    return spoil


def _sparse_marks(path, outside):
    with open(path, "wb") as f:
        f.write(b"FBMARKS1" + bytes(bytearray(8)))
    _sparse(path)


# name -> spoil(rec, outside); the recording has a built index where a class needs one.
RECORDINGS = {
    "fifo data file": lambda rec, outside: _replace(layout.data_path(rec, _middle(rec)), os.mkfifo),
    "fifo head": lambda rec, outside: _replace(layout.head_path(rec), os.mkfifo),
    "fifo lock": lambda rec, outside: _replace(os.path.join(rec, layout.LOCK_NAME), os.mkfifo),
    "fifo keyframe": lambda rec, outside: _replace(_keyframe_file(rec), os.mkfifo),
    "data file links out": lambda rec, outside: _replace(
        layout.data_path(rec, _middle(rec)), _link(os.path.join(outside, "victim.txt"))),
    "data file links to /dev/zero": lambda rec, outside: _replace(
        layout.data_path(rec, _middle(rec)), _link("/dev/zero")),
    "head links out": lambda rec, outside: _replace(
        layout.head_path(rec), _link(os.path.join(outside, "victim.txt"))),
    "index links out": lambda rec, outside: (
        __import__("shutil").rmtree(os.path.join(rec, INDEX_DIR)),
        os.symlink(os.path.join(outside, "folder"), os.path.join(rec, INDEX_DIR))),
    "index is a file": lambda rec, outside: (
        __import__("shutil").rmtree(os.path.join(rec, INDEX_DIR)),
        open(os.path.join(rec, INDEX_DIR), "wb").close()),
    "temporaries planted": lambda rec, outside: [
        os.symlink(os.path.join(outside, "victim.txt"), os.path.join(rec, name))
        for name in (".tmp-head", ".tmp-0.out", ".tmp-lock")],
    "sparse 4 GB data file": lambda rec, outside: _sparse(layout.data_path(rec, _middle(rec))),
    "zlib bomb keyframe": lambda rec, outside: _bomb_keyframe(rec),
    "tampered manifest rows": lambda rec, outside: write_manifest(rec, dict(
        _manifest(rec), keyframes=[{"number": "7", "size": [1 << 40, -1]}, None, []])),
    "head claims 2^32-1 files": _head(0, 0xFFFFFFFF, 7),
    "head (0, 0, 0) with files": _head(0, 0, 0),
    "empty head": lambda rec, outside: open(layout.head_path(rec), "wb").close(),
    "non-ASCII digits in names": _odd_digit_names,
    "times start out of range": _times_start,
    "marks links out": _marks(lambda path, outside: os.symlink(
        os.path.join(outside, "victim.txt"), path)),
    "fifo marks": _marks(lambda path, outside: os.mkfifo(path)),
    "sparse 4 GB marks": _marks(_sparse_marks),
}
# Classes that spoil only the marks file: the recording reads as the sound one, its markers
# are reported unreadable.
MARKS_SPOILT = ("marks links out", "fifo marks", "sparse 4 GB marks")
# Classes whose head file is not one: every reader refuses the recording, naming it.
HEAD_UNUSABLE = ("fifo head", "head links out")
# Classes that leave every data file sound: the pictures must be the sound recording's.
DATA_SOUND = ("fifo lock", "fifo keyframe", "index links out", "index is a file",
              "temporaries planted", "zlib bomb keyframe", "tampered manifest rows",
              "head claims 2^32-1 files", "head (0, 0, 0) with files", "empty head",
              "non-ASCII digits in names", "times start out of range") + MARKS_SPOILT


def resident_kib():
    """This process's resident memory now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // KIB


def run_in_child(job, seconds):
    """Runs job() in a forked child that SIGALRM ends after `seconds`: (result, peak resident
    memory of the child above this process's at the fork, in KiB). The result is job()'s
    JSON-able return value, or "killed by signal N" when the child did not end by itself."""
    import tempfile
    with tempfile.TemporaryFile() as out:
        start_kib = resident_kib()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                import signal
                signal.alarm(int(seconds))
                out.write(json.dumps(job()).encode("utf-8"))
                out.flush()
                code = 0
            except BaseException:
                import traceback
                out.write(json.dumps("exception: " + traceback.format_exc()).encode("utf-8"))
                out.flush()
            finally:
                os._exit(code)
        _, status, usage = os.wait4(pid, 0)
        if os.WIFSIGNALED(status):
            return "killed by signal %d" % os.WTERMSIG(status), usage.ru_maxrss - start_kib
        out.seek(0)
        return json.loads(out.read().decode("utf-8")), usage.ru_maxrss - start_kib
