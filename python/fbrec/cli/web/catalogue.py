"""The recordings under ROOT, found without leaving it, and what the list shows of each: its
account (fbrec.account: start, duration, activity, markers, on the server's idle threshold)
and the time and scale of its thumbnail.

A recording is reached only by its name in the catalogue (its path under ROOT, "/" between
folders), never by joining a name that a browser sent to ROOT: a name not listed is not found.
The walk follows no symbolic link, and a recording whose head file, data files or keyframe
index files are links (or anything but regular files) is refused, so no link leads out of ROOT. The walk is bounded in
depth and in the folders and recordings it takes.
"""

from __future__ import absolute_import, division

import os
import stat
import threading
import time

from fbrec import files, keyframes, layout
from fbrec.account import IDLE_SECONDS, Account, source_paths
from fbrec.cli.web.entrytotals import EntryTotals
from fbrec.errors import FbrecError
from fbrec.recording import Reader

MAX_DEPTH = 6
MAX_FOLDERS = 10000
MAX_RECORDINGS = 1000
# A listing is reused for this long, so a page that lists often does not walk ROOT each time.
RESCAN_SECONDS = 2.0
THUMBNAIL_PX = 160


def _is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def _printable(name):
    # Names that are not UTF-8 (surrogate escapes) cannot go into a URL or JSON faithfully.
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class Catalogue(object):
    """The recordings under root: root itself when it is one, else those in its folders."""

    def __init__(self, root, idle=IDLE_SECONDS):
        self.root = os.path.realpath(root)
        self.idle = idle
        if not os.path.isdir(self.root):
            raise FbrecError("%s: no such directory" % root)
        self.single = layout.is_recording(self.root)
        self._lock = threading.Lock()
        self._names = None
        self._scanned = 0.0
        self._described = {}  # name -> (stamp, description)
        # name -> the EntryTotals of its last description, taken on by the next; one
        # description of a recording at a time, so that two never take on the same totals.
        self._totals = {}
        self._describing = {}  # name -> its lock

    def names(self):
        """Recording name -> its directory, in name order."""
        with self._lock:
            if self._names is None or time.time() - self._scanned > RESCAN_SECONDS:
                self._names = self._scan()
                self._scanned = time.time()
            return self._names

    def _named(self, name):
        """(name, directory) of the recording called name, or (name, None). In a catalogue of
        one, no name (or "") is that one."""
        names = self.names()
        if self.single and not name and names:
            return next(iter(names.items()))
        return name, names.get(name)

    def name_of(self, name):
        """The listed name of the recording called name ("" in a catalogue of one: that one)."""
        return self._named(name)[0]

    def find(self, name):
        """The directory of the recording called name, or None."""
        return self._named(name)[1]

    def _scan(self):
        if self.single:
            name = os.path.basename(self.root) or "recording"
            return {name: self.root}
        found = {}
        folders = [("", self.root, 0)]
        looked = 0
        while folders and looked < MAX_FOLDERS and len(found) < MAX_RECORDINGS:
            prefix, path, depth = folders.pop()
            looked += 1
            try:
                entries = sorted(os.listdir(path), reverse=True)
            except OSError:
                continue
            for entry in entries:
                if entry.startswith(".") or not _printable(entry):
                    continue  # hidden folders, the keyframe index among them
                full = os.path.join(path, entry)
                try:
                    if not stat.S_ISDIR(os.lstat(full).st_mode):
                        continue  # files, and links of every kind
                except OSError:
                    continue
                name = prefix + "/" + entry if prefix else entry
                if os.path.lexists(layout.head_path(full)):
                    found[name] = full
                elif depth + 1 < MAX_DEPTH:
                    folders.append((name, full, depth + 1))
        return dict(sorted(found.items()))

    def describe(self, name):
        """What the list and the player show of a recording (a dict); "problem" says why it
        cannot be watched."""
        found = self.stamped(name)
        return found and found[1]

    def stamped(self, name):
        """(stamp, description) of a recording, or None: the description is made afresh, and
        what is made of it (a thumbnail) goes stale, when the stamp changes. Reads the head and
        times files and the data files' first bytes, never decodes; of a recording that grew,
        only the files added (fbrec.cli.web.entrytotals)."""
        name, directory = self._named(name)
        if directory is None:
            return None
        with self._lock:
            describing = self._describing.setdefault(name, threading.Lock())
        with describing:
            stamp = _stamp(directory)
            cached = self._described.get(name)
            if cached is not None and cached[0] == stamp:
                return cached
            # Totals are kept only once a description made with them has come out whole.
            kept = self._totals.pop(name, None)
            description, totals = _describe(name, directory, self.idle, kept)
            if totals is not None:
                self._totals[name] = totals
            found = self._described[name] = (stamp, description)
            return found


def _stamp(directory):
    """What changes whenever the account of a recording may: the folder and the files the
    account is read from (fbrec.account.source_paths)."""
    return tuple(files.stamp(path) for path in [directory] + source_paths(directory))


def thumbnail_scale(width):
    """The shrink of a thumbnail about THUMBNAIL_PX wide: a whole number of pixels a tile, so
    that the scale is exact in decimal (what the list states is what `snapshot --scale`
    takes) and every tile shrinks alike."""
    side = max(1, min(16, THUMBNAIL_PX * 16 // width))
    return side / 16.0


def _describe(name, directory, idle, kept=None):
    """(description, the EntryTotals it was made with or None), taking on `kept`."""
    out = {"name": name, "problem": None, "start_utc": None, "duration": 0.0, "size": None,
           "files": 0, "stream_bytes": 0, "activity": None, "markers": [], "poster": None}
    if not _is_regular(layout.head_path(directory)):
        out["problem"] = "the head file is not a regular file"
        return out, None
    try:
        _check_index(directory)
        times_before = EntryTotals.times_before(directory)
        reader = Reader(directory)
        account = Account(reader, idle=idle)
        totals = EntryTotals.resumed(kept, reader, idle)
        stream_bytes, activity = totals.add_up(reader, account, times_before)
        width = reader.frame_size()[0]
    except FbrecError as e:
        out["problem"] = str(e)
        return out, None
    told = account.as_dict(exact=False, activity=activity)
    # Not the directory: the browser is told names under ROOT, never the server's paths.
    out.update((key, told[key]) for key in ("start_utc", "duration", "files", "clock",
                                            "activity", "markers", "markers_problem",
                                            "idle_threshold"))
    out.update(size=told["frame"], stream_bytes=stream_bytes,
               poster={"at": account.poster_time(), "scale": thumbnail_scale(width)})
    return out, totals


def _check_index(directory):
    """FbrecError when the keyframe index folder, or anything in it, is a link or not a
    regular file: the player reads a stored index."""
    folder = os.path.join(directory, keyframes.INDEX_DIR)
    try:
        mode = os.lstat(folder).st_mode
    except OSError:
        return
    if not stat.S_ISDIR(mode):
        raise FbrecError("%s: %s, not a folder" % (keyframes.INDEX_DIR, files.kind_of(mode)))
    for name in os.listdir(folder):
        st = files.lstat_or_none(os.path.join(folder, name))
        if st is not None and not stat.S_ISREG(st.st_mode):
            raise FbrecError("%s/%s: %s, not a regular file" % (keyframes.INDEX_DIR, name,
                                                                files.kind_of(st.st_mode)))
