"""The keyframe index kept beside a recording, and seeking with it.

A keyframe is the replay's state after one file: the picture as tile records, compressed, the
module's carry-over buffer and counters, and the player's chain state. Keyframes are taken every
`interval` files, so reaching any file replays at most `interval` - 1 files after a restore.
The index lives in DIR/.keyframes/, hidden beside the recording's files:

    manifest   JSON: format, interval, the head file's bytes, the directory's mtime and the
               keyframes (file number, carry-over, chain state, statistics so far)
    files      one record per data file the index has read: number, size, mtime in
               microseconds (little-endian signed 64-bit each; -1 for a missing file)
    N.kf       zlib-compressed tile records of the keyframe taken after file N

Checking: the writer replaces files by renaming, which changes the directory's mtime, so an
unchanged head file and mtime mean an unchanged recording. Otherwise every data file the index
read is compared with its record: the keyframes before the first difference stay, and the index
is extended from there to the recording's end. A recording that cannot be written to keeps its
index in memory for the run.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import json
import os
import struct
import zlib

import fbext

from fbrec import files, layout, tilepack
from fbrec.recording import Player, Reader, replay
from fbrec.stream import RAW_BYTES, is_raw_start

INDEX_DIR = ".keyframes"
FORMAT = 1
DEFAULT_SECONDS = 10
_FILE_RECORD = struct.Struct("<qqq")


def describe(chunk, problem):
    """The one line that reports a passed-over file or a broken chain."""
    if chunk.problem is not None:
        return "passed over %s: %s" % (chunk.path, problem)
    return "%s; the tile cut at the front of %s is dropped" % (problem, layout.data_name(chunk.number))


def capture(player):
    """The state of the module and of `player` after the file it played last."""
    tiles_w, tiles_h = player.tiles_w, player.tiles_h
    records = tilepack.frame_records(lambda ty: fbext.toRGBString(0, ty, tiles_w, 1)[0],
                                     tiles_w, tiles_h) if tiles_w and tiles_h else b""
    return {"size": [player.width, player.height], "records": records,
            "carry": _hex(player.carry), "pending": list(fbext.record()),
            "previous": player.last_played, "padding": player.padding, "bogus": player.bogus}


def restore(state):
    """A Player, and the module, as capture() found them."""
    w, h = state["size"]
    player = Player(w, h)
    carry = bytearray(binascii.unhexlify(state["carry"]))
    # A forged header (516, 0) completes a record from the chunk's first 516 bytes, which loads
    # the whole carry-over buffer; what that decodes is wiped by createBuffer, which leaves the
    # decoder's state alone.
    fbext.playvideo(layout.pack_chunk_header(RAW_BYTES, 0, w, h) + bytes(carry))
    fbext.createBuffer(w, h)
    stream = state["records"]
    pending, captured = state["pending"]
    if pending == RAW_BYTES and is_raw_start(carry[:captured]):
        # Ending the stream with the cut record's first bytes leaves the same pair pending.
        stream += bytes(carry[:captured])
    fbext.playvideo(layout.pack_chunk_header(0, 0, w, h) + stream)
    fbext.getStats()  # what the restore decoded is not the recording's
    player.resume(state["previous"], state["padding"], state["bogus"], carry)
    return player


def _hex(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return -1, -1
    return st.st_size, int(round(st.st_mtime * 1e6))


class Index(object):
    def __init__(self, reader, interval, report):
        self.reader = reader
        self.interval = interval
        self.report = report
        self.keyframes = []  # dicts in file order
        self._files = []     # (number, size, mtime_us) of each data file read, in order
        self._files_raw = None
        self.blobs = {}      # file number -> compressed records, while not on disk
        self.folder = os.path.join(reader.directory, INDEX_DIR)
        self.unchanged = False

    @property
    def files(self):
        # Parsed only when compared or extended: opening an unchanged index stays cheap.
        if self._files is None:
            raw = self._files_raw
            self._files = [_FILE_RECORD.unpack_from(raw, i)
                           for i in range(0, len(raw) - len(raw) % _FILE_RECORD.size, _FILE_RECORD.size)]
        return self._files

    @files.setter
    def files(self, records):
        self._files = records

    def extend(self):
        """Plays from the last keyframe to the recording's end, taking keyframes on the way."""
        reader = self.reader
        start, player = reader.first, None
        if self.keyframes:
            player = self.restore(self.keyframes[-1])
            start = self.keyframes[-1]["number"] + 1
        del self.files[start - reader.first:]
        for player, chunk, problem in replay(reader, start=start, player=player):
            self.files.append((chunk.number,) + _stamp(chunk.path))
            if problem is not None:
                self.report(describe(chunk, problem))
            if (chunk.number - reader.first + 1) % self.interval == 0 and player is not None:
                self._take(player, chunk.number)

    def _take(self, player, number):
        state = capture(player)
        self.blobs[number] = zlib.compress(state.pop("records"), 1)
        state["number"] = number
        self.keyframes.append(state)

    def restore(self, keyframe):
        # The reader takes the frame size from the first sound file it reads: that must stay
        # the recording's first, not the first after the keyframe.
        self.reader.frame_size()
        blob = self.blobs.get(keyframe["number"])
        if blob is None:
            with open(os.path.join(self.folder, "%d.kf" % keyframe["number"]), "rb") as f:
                blob = f.read()
        state = dict(keyframe, records=zlib.decompress(blob))
        return restore(state)

    def before(self, number):
        """The last keyframe at or before file `number`, or None."""
        found = None
        for keyframe in self.keyframes:
            if keyframe["number"] > number:
                break
            found = keyframe
        return found

    def save(self):
        """Writes the index beside the recording; False (and a report) when it cannot."""
        try:
            if not os.path.isdir(self.folder):
                os.mkdir(self.folder)
            for number, blob in sorted(self.blobs.items()):
                files.write_atomic(os.path.join(self.folder, "%d.kf" % number), blob)
            wanted = set("%d.kf" % k["number"] for k in self.keyframes)
            for name in os.listdir(self.folder):
                if name.endswith(".kf") and name not in wanted:
                    os.remove(os.path.join(self.folder, name))
            files.write_atomic(os.path.join(self.folder, "files"),
                                b"".join(_FILE_RECORD.pack(*f) for f in self.files))
            manifest = {"format": FORMAT, "interval": self.interval,
                        "head": _hex(self.reader.head_bytes),
                        "mtime": _stamp(self.reader.directory)[1],
                        "keyframes": self.keyframes}
            files.write_atomic(os.path.join(self.folder, "manifest"),
                                json.dumps(manifest).encode("ascii"))
        except (IOError, OSError) as e:
            self.report("%s: index kept in memory only (%s)" % (self.folder, e.strerror))
            return False
        self.blobs.clear()
        return True


def _interval(reader, seconds):
    rate = reader.count / reader.seconds if reader.seconds else max(reader.count, 1)
    return max(1, int(round(seconds * rate)))


def _load(index, seconds):
    """Reads a stored index into `index`; False when there is none that fits."""
    try:
        with open(os.path.join(index.folder, "manifest"), "rb") as f:
            manifest = json.loads(f.read().decode("ascii"))
        with open(os.path.join(index.folder, "files"), "rb") as f:
            raw = f.read()
        interval = manifest["interval"]
        head = binascii.unhexlify(manifest["head"])
    except (IOError, OSError, ValueError, KeyError, TypeError, binascii.Error):
        return False
    if manifest.get("format") != FORMAT or not isinstance(interval, int) or interval < 1:
        return False
    if seconds is not None and interval != _interval(index.reader, seconds):
        return False
    if len(head) != layout.HEAD_BYTES or layout.unpack_head(head)[0] != index.reader.first:
        return False
    index.interval = interval
    index.keyframes = manifest["keyframes"]
    index.unchanged = (head == index.reader.head_bytes and
                       manifest["mtime"] == _stamp(index.reader.directory)[1] and
                       len(raw) == index.reader.count * _FILE_RECORD.size)
    index._files, index._files_raw = None, raw
    return True


def _keep_valid_prefix(index):
    """Drops what the recording no longer matches: files and keyframes from the first change."""
    end = index.reader.first + index.reader.count
    keep = 0
    for number, size, mtime in index.files:
        if number >= end or _stamp(layout.data_path(index.reader.directory, number)) != (size, mtime):
            break
        keep += 1
    del index.files[keep:]
    valid_end = index.reader.first + keep
    index.keyframes = [k for k in index.keyframes if k["number"] < valid_end]


def open_index(directory, seconds=None, report=lambda message: None, verify=False, save=True):
    """The recording's keyframe index, checked, extended or built as needed, and saved.

    seconds: the time between keyframes; None keeps a stored index's, or takes the default.
    verify compares every data file with the index even when the directory looks unchanged.
    save=False keeps what was built in memory: a reader that must leave the recording as it
    found it (the web player) still reads a stored index.
    """
    reader = Reader(directory)
    index = Index(reader, None, report)
    if _load(index, seconds):
        if index.unchanged and not verify:
            return index
        _keep_valid_prefix(index)
    else:
        index.interval = _interval(reader, seconds or DEFAULT_SECONDS)
        index.keyframes, index.files = [], []
    if len(index.files) < reader.count:
        report("%s: %s the keyframe index" % (directory, "extending" if index.files else "building"))
        index.extend()
    if save:
        index.save()
    return index


class Seeker(object):
    """Brings the module to the state after any file: plays on when the file is near ahead,
    otherwise restores the keyframe before it (or starts afresh) and plays from there."""

    def __init__(self, reader, index=None, report=lambda message: None):
        self.reader = reader
        self.index = index
        self.report = report
        self.player = None
        self.position = None  # number of the file played last

    def forget(self):
        """The next seek rebuilds the state, as a change made to the frame outside the
        recording (turning it grey) cannot be played back out of it."""
        self.position = None

    def follow(self, reader):
        """Goes on with a newer reading of the same recording's head file."""
        self.reader = reader
        if self.index is not None:
            self.index.reader = reader

    def seek(self, number):
        """True when the state was rebuilt rather than played on to `number`."""
        interval = self.index.interval if self.index is not None else None
        ahead = None if self.position is None else number - self.position
        jumped = ahead is None or ahead < 0 or (interval is not None and ahead >= interval)
        start = None if self.position is None else self.position + 1
        if jumped:
            keyframe = self.index.before(number) if self.index is not None else None
            if keyframe is not None:
                self.player, start = self.index.restore(keyframe), keyframe["number"] + 1
            else:
                self.player, start = None, None
        for self.player, chunk, problem in replay(self.reader, start=start, stop=number + 1,
                                                  player=self.player):
            if problem is not None:
                self.report(describe(chunk, problem))
        self.position = number
        return jumped
