"""The keyframe index kept beside a recording, and seeking with it.

A keyframe is the state after one chunk: the picture as tile records, compressed, and the
decoder's carry-over (Player.state). Keyframes are taken every `interval` chunks, so reaching
any chunk replays at most `interval` - 1 chunks after a restore. The index lives in
DIR/keyframes/:

    manifest   JSON: format, interval, the head file's bytes, the directory's mtime and the
               keyframes (chunk number, frame size, carry-over buffer and counters)
    files      one record per data file the index has read: number, size, mtime in
               microseconds (little-endian signed 64-bit each)
    N.kf       zlib-compressed tile records of the keyframe taken after chunk N

Checking: the writer replaces files by renaming, which changes the directory's mtime, so an
unchanged head file and mtime mean an unchanged recording. Otherwise every data file the index
read is compared with its record: the keyframes before the first difference stay, and the index
is extended from there to the recording's end. A recording that cannot be written to keeps its
index in memory for the run.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import json
import os
import struct
import zlib

import fbext

from fbrec import layout
from fbrec.errors import FbrecError
from fbrec.player import Player

INDEX_DIR = "keyframes"
FORMAT = 1
DEFAULT_SECONDS = 10
_FILE_RECORD = struct.Struct("<qqq")


def chunk_rate(first, count, seconds):
    """Chunks per second from the head file, as findrechead gives it.

    A recording shorter than a second has a recording time of 0; its chunks then count as one
    second's worth.
    """
    rate = fbext.findrechead(layout.pack_head(first, count, seconds))[2]
    return rate if rate > 0 else max(count, 1)


def _stamp(path):
    st = os.stat(path)
    return st.st_size, int(round(st.st_mtime * 1e6))


class Recording(object):
    """The head file's view of a recording: which chunk numbers exist and their times."""

    def __init__(self, directory):
        self.directory = directory
        path = layout.head_path(directory)
        try:
            with open(path, "rb") as f:
                self.head = f.read()
        except (IOError, OSError) as e:
            raise FbrecError("%s: not a recording (%s)" % (directory, e.strerror))
        self.first, self.count, self.seconds = layout.unpack_head(self.head, path)
        self.rate = chunk_rate(self.first, self.count, self.seconds)

    @property
    def end(self):
        """One past the last chunk number."""
        return self.first + self.count

    def number_at(self, seconds):
        """The last chunk played by time `seconds` (chunk k of the recording plays at k / rate)."""
        k = int(seconds * self.rate + 1e-9)
        return min(max(self.first + k, self.first), self.end - 1)

    def time_of(self, number):
        return (number - self.first) / self.rate


class Index(object):
    def __init__(self, recording, interval, report):
        self.recording = recording
        self.interval = interval
        self.report = report
        self.keyframes = []  # dicts in chunk order
        self.files = []      # (number, size, mtime_us) of each data file read, in order
        self.blobs = {}      # chunk number -> compressed records, when not on disk
        self.folder = os.path.join(recording.directory, INDEX_DIR)

    # -- building -------------------------------------------------------------------------

    def extend(self, player):
        """Plays from the last keyframe to the recording's end, taking keyframes on the way."""
        rec = self.recording
        start = rec.first
        if self.keyframes:
            self.restore(player, self.keyframes[-1])
            start = self.keyframes[-1]["number"] + 1
        else:
            player.reset()
        del self.files[start - rec.first:]
        for number in range(start, rec.end):
            path = layout.data_path(rec.directory, number)
            chunk, problem = read_chunk(path)
            try:
                self.files.append((number,) + _stamp(path))
            except OSError:
                self.files.append((number, -1, -1))
            if problem is None and not player.play(chunk):
                problem = "the module refused the chunk"
            if problem is not None:
                self.report("%s: %s; passed over" % (layout.data_name(number), problem))
            if (number - rec.first + 1) % self.interval == 0 and player.size is not None:
                self._take(player, number)

    def _take(self, player, number):
        state = player.state()
        self.blobs[number] = zlib.compress(state["records"], 1)
        self.keyframes.append({"number": number, "size": list(state["size"]),
                               "carry": _hex(state["carry"]), "pending": list(state["pending"])})

    def restore(self, player, keyframe):
        blob = self.blobs.get(keyframe["number"])
        if blob is None:
            with open(os.path.join(self.folder, "%d.kf" % keyframe["number"]), "rb") as f:
                blob = f.read()
        player.restore({"size": tuple(keyframe["size"]), "records": zlib.decompress(blob),
                        "carry": bytearray.fromhex(keyframe["carry"]),
                        "pending": tuple(keyframe["pending"])})
        player.position = keyframe["number"]

    # -- seeking --------------------------------------------------------------------------

    def seek(self, player, number):
        """Leaves the module holding the frame after chunk `number`; True when it started
        afresh from a keyframe (or the beginning) rather than playing on."""
        jumped = player.position is None or not 0 <= number - player.position < self.interval
        if jumped:
            below = [k for k in self.keyframes if k["number"] <= number]
            if below:
                self.restore(player, below[-1])
            else:
                player.reset()
        play_until(player, self.recording, number, self.report)
        return jumped

    # -- storing --------------------------------------------------------------------------

    def save(self):
        """Writes the index beside the recording; False (and a report) when it cannot."""
        try:
            if not os.path.isdir(self.folder):
                os.mkdir(self.folder)
            for number, blob in sorted(self.blobs.items()):
                layout.write_atomic(os.path.join(self.folder, "%d.kf" % number), blob)
            wanted = set("%d.kf" % k["number"] for k in self.keyframes)
            for name in os.listdir(self.folder):
                if name.endswith(".kf") and name not in wanted:
                    os.remove(os.path.join(self.folder, name))
            layout.write_atomic(os.path.join(self.folder, "files"),
                                b"".join(_FILE_RECORD.pack(*f) for f in self.files))
            manifest = {"format": FORMAT, "interval": self.interval,
                        "head": _hex(self.recording.head),
                        "mtime": _stamp(self.recording.directory)[1],
                        "keyframes": self.keyframes}
            layout.write_atomic(os.path.join(self.folder, "manifest"),
                                json.dumps(manifest).encode("ascii"))
        except (IOError, OSError) as e:
            self.report("%s: index kept in memory only (%s)" % (self.folder, e.strerror))
            return False
        self.blobs.clear()
        return True


def _hex(data):
    return bytearray(data).hex() if hasattr(bytearray, "hex") else bytes(data).encode("hex")


def read_chunk(path):
    """(bytes, None) for a playable recorded chunk, else (None, why not)."""
    try:
        with open(path, "rb") as f:
            chunk = f.read()
    except (IOError, OSError) as e:
        return None, "missing" if not os.path.exists(path) else e.strerror
    if len(chunk) < layout.CHUNK_HEADER_BYTES:
        return None, "%d bytes, shorter than a chunk header" % len(chunk)
    needed, have = layout.unpack_chunk_header(chunk)[:2]
    problem = layout.chunk_header_problem(needed, have)
    return (None, problem) if problem else (chunk, None)


def play_until(player, recording, number, report):
    """Plays the chunks after the player's position up to and including `number`."""
    start = recording.first if player.position is None else player.position + 1
    for n in range(start, number + 1):
        chunk, problem = read_chunk(layout.data_path(recording.directory, n))
        if problem is None and not player.play(chunk):
            problem = "the module refused the chunk"
        if problem is not None:
            report("%s: %s; passed over" % (layout.data_name(n), problem))
        player.position = n


def _load(index, seconds):
    """Reads a stored index into `index`; False when there is none that fits."""
    try:
        with open(os.path.join(index.folder, "manifest"), "rb") as f:
            manifest = json.loads(f.read().decode("ascii"))
        with open(os.path.join(index.folder, "files"), "rb") as f:
            raw = f.read()
    except (IOError, OSError, ValueError):
        return False
    interval = manifest.get("interval")
    if manifest.get("format") != FORMAT or not isinstance(interval, int) or interval < 1:
        return False
    if seconds is not None and interval != max(1, int(round(seconds * index.recording.rate))):
        return False
    index.interval = interval
    first = layout.unpack_head(bytearray.fromhex(manifest["head"]))[0]
    if first != index.recording.first:
        return False
    index.keyframes = manifest["keyframes"]
    index.files = [_FILE_RECORD.unpack_from(raw, i) for i in range(0, len(raw), _FILE_RECORD.size)]
    index.unchanged = (manifest["head"] == _hex(index.recording.head) and
                       manifest["mtime"] == _stamp(index.recording.directory)[1])
    return True


def _valid_prefix(index):
    """Drops what the recording no longer matches: files and keyframes from the first change."""
    directory = index.recording.directory
    keep = 0
    for number, size, mtime in index.files:
        if number >= index.recording.end:
            break
        try:
            if _stamp(layout.data_path(directory, number)) != (size, mtime):
                break
        except OSError:
            if size != -1:
                break
        keep += 1
    del index.files[keep:]
    end = index.recording.first + keep
    index.keyframes = [k for k in index.keyframes if k["number"] < end]


def open_index(directory, seconds=None, report=lambda message: None, verify=False):
    """The recording's keyframe index, checked, extended or built as needed, and saved.

    seconds: the time between keyframes; None keeps a stored index's, or takes the default.
    verify compares every data file with the index even when the directory looks unchanged.
    """
    recording = Recording(directory)
    index = Index(recording, None, report)
    if _load(index, seconds):
        if index.unchanged and not verify and len(index.files) == recording.count:
            return index
        _valid_prefix(index)
    else:
        index.interval = max(1, int(round((seconds or DEFAULT_SECONDS) * recording.rate)))
        index.keyframes, index.files = [], []
    if len(index.files) < recording.count:
        report("%s: %s the keyframe index" % (directory, "extending" if index.files else "building"))
        index.extend(Player())
    index.save()
    return index
