"""The keyframe index kept beside a recording, and seeking with it.

A keyframe is the replay's state after one file: the picture as tile records, compressed, the
module's carry-over buffer and counters, and the player's chain state. A keyframe is taken only
where replaying from the one before would cost more than a budget: at least `interval` files
and either an eighth of a whole frame's records (replay_budget) of stream or REPLAY_FILES files
since it. So reaching any file replays fewer than `interval` files, or fewer bytes than that
and fewer than REPLAY_FILES files, after a restore, and a
sparse recording (one file every minute of an idle screen) does not get a whole picture per
file. An index that can be saved writes each keyframe's file as it is taken, and its manifest
and table after every KEYFRAME_MEMORY_BYTES of them and at the end: its memory is a keyframe or
two. One that cannot be saved holds its keyframes within KEYFRAME_MEMORY_BYTES and forgets the
least recently used beyond it (a seek then replays from an earlier one).
The index lives in DIR/.keyframes/, hidden beside the recording's files:

    manifest   JSON: format, interval, the head file's bytes, the directory's mtime and the
               keyframes (file number, carry-over, chain state, statistics so far, the size
               and SHA-256 of its N.kf)
    files      one record per data file the index has read: number, size, mtime in
               microseconds (little-endian signed 64-bit each; -1 for a missing file)
    N.kf       zlib-compressed tile records of the keyframe taken after file N

The index is a cache that anyone could have tampered with: everything in it is checked (types,
ranges, sizes, checksums) before use, read within caps, and inflated no further than a frame's
records can reach. An index found wrong is treated as absent, reported in one line and rebuilt
from the data files, which always win. A .keyframes that is not a directory of its own (a
symbolic link, a file) is never written through: the index is then kept in memory.

Checking: the writer replaces files by renaming, which changes the directory's mtime, so an
unchanged head file and mtime mean an unchanged recording. Otherwise every data file the index
read is compared with its record: the keyframes before the first difference stay, and the index
is extended from there to the recording's end. A recording that cannot be written to keeps its
index in memory for the run.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import collections
import errno
import hashlib
import json
import os
import stat
import time
import zlib

import fbext

from fbrec import filetable, files, layout, tilepack
from fbrec.errors import Damage, FbrecError, os_reason
from fbrec.filetable import FileTable
from fbrec.geometry import frame_size_problem, tile_grid
from fbrec.recording import Player, Reader, replay
from fbrec.stream import RAW_BYTES, is_raw_start

INDEX_DIR = layout.INDEX_DIR
FORMAT = 4
DEFAULT_SECONDS = 10
PLAY_ON_FILES = 4  # a seek at most this many files ahead plays them rather than restore a keyframe
# Per data file read: number, size, mtime in microseconds, and the update-start flags its decode
# showed (_facts_field), so that a reader restoring from a keyframe knows them of the files it
# does not play.
_FILE_RECORD = filetable.RECORD
_UNKNOWN = -1
# Python 3's module packs the frame itself; 2.7's has only the readout.
_TILE_RECORDS = getattr(fbext, "tileRecords", None)
# A keyframe's JSON is about 1.2 KiB (the carry-over buffer as hex is most of it): 16 MiB
# holds some 13,000 keyframes, 36 hours at the default 10 s between them. A larger manifest is
# refused as damaged, and an index that would outgrow it is kept in memory.
MANIFEST_CAP_BYTES = 16 << 20
# A save writes each temporary file in one go and renames it: one older than this was left by
# a reader that died, not written by one saving now.
STALE_TEMPORARY_SECONDS = 600
# Compressed keyframes held in memory by an index that cannot be saved: beyond it it forgets
# its least recently used. One that can be saved writes its manifest after as many bytes of
# keyframe files, so that a build cut short keeps what it did.
KEYFRAME_MEMORY_BYTES = 32 << 20
_KEYFRAME_KEYS = frozenset(("number", "size", "carry", "pending", "previous", "padding", "bogus",
                            "sha256", "bytes"))


def records_cap(width, height):
    """The most bytes a frame's records can take: one raw record (516 bytes) per tile."""
    tiles_w, tiles_h = tile_grid(width, height)
    return tiles_w * tiles_h * RAW_BYTES


# Files replayed before another keyframe is worth it however little they hold: reading a file
# costs as much as decoding some kilobytes, and a long idle stretch of small files must not be
# replayed from its start (some 0.1 s for this many).
REPLAY_FILES = 4096


def replay_budget(width, height):
    """Stream bytes replayed before another keyframe is worth its memory: an eighth of a whole
    frame's records (what a restore decodes at most). A busy screen still gets a keyframe every
    `interval` files; a sparse one (an idle screen, a file a minute) one every few megabytes
    rather than a whole picture per file."""
    return records_cap(width, height) // 8


def compressed_cap(width, height):
    """The most bytes zlib can make of a frame's records: deflate's stored blocks add 5 bytes
    per 16 KiB at worst, plus the stream's header and checksum."""
    raw = records_cap(width, height)
    return raw + raw // 1000 + 64


class _Unusable(FbrecError):
    """A stored keyframe that cannot be used; its text says why."""


def describe(chunk, problem):
    """The one line that reports a passed-over file or a broken chain."""
    if chunk.problem is not None:
        return Damage("passed over %s: %s" % (chunk.path, problem))
    return Damage("%s; the tile cut at the front of %s is dropped"
                  % (problem, layout.data_name(chunk.number)))


def capture(player):
    """The state of the module and of `player` after the file it played last."""
    tiles_w, tiles_h = player.tiles_w, player.tiles_h
    if not tiles_w or not tiles_h:
        records = b""
    elif _TILE_RECORDS is not None:
        records = _TILE_RECORDS()
    else:
        records = tilepack.frame_records(lambda tx: fbext.toRGBString(tx, 0, 1, tiles_h)[0], tiles_w, tiles_h)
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
    """(size, mtime in microseconds) as the manifest keeps them, (-1, -1) when there is none."""
    found = files.stamp(path, follow_links=True)
    return (-1, -1) if found is None else (found.size, int(round(found.mtime * 1e6)))


class Index(object):
    def __init__(self, reader, interval, report):
        self.reader = reader
        self.interval = interval
        self.report = report
        self.keyframes = []  # dicts in file order
        # (number, size, mtime_us, facts) of each data file read, in order
        self.files = FileTable()
        # file number -> compressed records while not on disk, least recently used first
        self.blobs = collections.OrderedDict()
        self.held = 0        # bytes in blobs
        # The index may be saved beside the recording: each keyframe's file is then written as
        # it is taken, rather than held.
        self.writable = False
        self.unsaved_bytes = 0  # of keyframe files written since the manifest was
        self._resume = None  # where an extend() cut short goes on (capture, next file, since)
        self.folder = os.path.join(reader.directory, INDEX_DIR)
        self.unchanged = False
        self.rebuild = False  # keyframes were dropped as unusable: extend() takes them again
        self.unsaved = None   # why the index is kept in memory only, once save() failed

    @property
    def resuming(self):
        """An extend() was cut short: the next goes on from there."""
        return self._resume is not None

    @property
    def complete(self):
        """Every file of the reader is in the index."""
        return self._resume is None and len(self.files) >= self.reader.count

    def extend(self, until=None):
        """Plays from the last keyframe to the recording's end, taking keyframes on the way.
        until: a time.time() past which it stops after the file in hand, to go on from there
        at the next call (the module is free for other work in between); False then."""
        reader = self.reader
        if self._resume is not None:
            state, start, since = self._resume
            self._resume = None
            player = None if state is None else restore(
                dict(state, records=zlib.decompress(state["records"])))
        else:
            start, player, since = reader.first, None, (0, 0)
            if self.keyframes:
                player, start = self.restore_before(self.keyframes[-1]["number"])
                start = reader.first if start is None else start
            del self.files[start - reader.first:]
        since_files, since_bytes = since
        last = reader.first + reader.count - 1
        for player, chunk, problem in replay(reader, start=start, player=player):
            stamp = _stamp(chunk.path)
            facts = player.facts if chunk.problem is None else None
            self.files.append((chunk.number,) + stamp + (_facts_field(facts),))
            if problem is not None:
                self.report(describe(chunk, problem))
            since_files += 1
            # The stream played, not the file's size: a compressed file stores far less.
            since_bytes += chunk.stream_bytes if chunk.data is not None else \
                max(0, stamp[0] - layout.CHUNK_HEADER_BYTES)
            if (player is not None and since_files >= self.interval and
                    (since_bytes >= replay_budget(player.width, player.height) or
                     since_files >= REPLAY_FILES)):
                self._take(player, chunk.number)
                since_files = since_bytes = 0
            if until is not None and chunk.number < last and time.time() >= until:
                state = None
                if player is not None:
                    state = capture(player)
                    state["records"] = zlib.compress(state["records"], 1)
                self._resume = (state, chunk.number + 1, (since_files, since_bytes))
                return False
        self.rebuild = False
        return True

    def _take(self, player, number):
        state = capture(player)
        blob = zlib.compress(state.pop("records"), 1)
        state.update(number=number, bytes=len(blob), sha256=hashlib.sha256(blob).hexdigest())
        last = self.keyframes[-1] if self.keyframes else None
        if last is not None and (last["sha256"], last["bytes"]) == (state["sha256"], len(blob)):
            # The picture has not changed since (an idle screen): the last one's file holds it.
            state["picture"] = _picture(last)
            self.keyframes.append(state)
            return
        self.keyframes.append(state)
        self._hold(number, blob)

    def _hold(self, number, blob):
        if self.writable and self._write_keyframe(number, blob):
            self.unsaved_bytes += len(blob)
            if self.unsaved_bytes > KEYFRAME_MEMORY_BYTES:
                self.save()
            return
        self.blobs[number] = blob
        self.held += len(blob)
        while self.held > KEYFRAME_MEMORY_BYTES and len(self.blobs) > 1:
            forgotten, old = self.blobs.popitem(last=False)
            self.held -= len(old)
            self.keyframes = [k for k in self.keyframes if _picture(k) != forgotten]

    def _path(self, keyframe):
        return os.path.join(self.folder, "%d.kf" % _picture(keyframe))

    def records(self, keyframe):
        """A keyframe's tile records, checked and inflated within the frame's cap; _Unusable."""
        picture = _picture(keyframe)
        blob = self.blobs.get(picture)
        if blob is not None:
            self.blobs[picture] = self.blobs.pop(picture)  # most recent
        else:
            try:
                blob = files.read_whole(self._path(keyframe), keyframe["bytes"])
            except files.UnreadableFile as e:
                raise _Unusable(e.reason)
        if len(blob) != keyframe["bytes"] or hashlib.sha256(blob).hexdigest() != keyframe["sha256"]:
            raise _Unusable("its checksum does not match the index")
        cap = records_cap(*keyframe["size"])
        inflater = zlib.decompressobj()
        try:
            records = inflater.decompress(blob, cap + 1)
            if len(records) <= cap and not inflater.unconsumed_tail:
                records += inflater.flush()
        except zlib.error as e:
            raise _Unusable("not zlib data (%s)" % e)
        if len(records) > cap or inflater.unconsumed_tail:
            raise _Unusable("inflates past the %d bytes a frame's records can take" % cap)
        return records

    def restore(self, keyframe):
        """A Player as the keyframe found it; _Unusable when its file or size is wrong."""
        # The reader takes the frame size from the first sound file it reads: that must stay
        # the recording's first, not the first after the keyframe.
        size = list(self.reader.frame_size())
        if keyframe["size"] != size:
            raise _Unusable("frame size %dx%d, the recording's is %dx%d"
                            % tuple(keyframe["size"] + size))
        return restore(dict(keyframe, records=self.records(keyframe)))

    def restore_before(self, number):
        """(player, next file number) restored from the last usable keyframe at or before file
        `number`, or (None, None) when there is none. An unusable keyframe is reported and
        dropped with those after it; `rebuild` then says that extend() should take them again."""
        while True:
            keyframe = self.before(number)
            if keyframe is None:
                return None, None
            try:
                return self.restore(keyframe), keyframe["number"] + 1
            except _Unusable as e:
                self._unusable(keyframe, e)

    def _unusable(self, keyframe, problem):
        self.report("%s: keyframe %s unusable (%s); rebuilding the index from there"
                    % (self.folder, os.path.basename(self._path(keyframe)), problem))
        self.drop_from(keyframe["number"])
        self.rebuild = True

    def drop_from(self, number):
        """Forgets the keyframes from file `number` on, and the file records after the one
        before them, so that extend() takes them again."""
        self.keyframes = [k for k in self.keyframes if k["number"] < number]
        for dropped in [n for n in self.blobs if n >= number]:
            self.held -= len(self.blobs.pop(dropped))
        self._resume = None
        keep = self.keyframes[-1]["number"] + 1 - self.reader.first if self.keyframes else 0
        del self.files[keep:]
        self.unchanged = False

    def before(self, number):
        """The last keyframe at or before file `number`, or None."""
        found = None
        for keyframe in self.keyframes:
            if keyframe["number"] > number:
                break
            found = keyframe
        return found

    def _prepare_folder(self):
        if files.lstat_or_none(self.folder) is None:
            try:
                os.mkdir(self.folder)
            except OSError as e:
                if e.errno != errno.EEXIST:  # another reader saving it made it first
                    raise
        problem = _folder_problem(self.folder)
        if problem:
            raise FbrecError(problem)

    def _write_keyframe(self, number, blob):
        """Writes N.kf as it is taken; False (reported once, the index then kept in memory)
        when it cannot be. Before the manifest names it, a crash leaves the stored index as it
        was, or one whose N.kf no longer matches: checked on reading, and rebuilt from there."""
        try:
            self._prepare_folder()
            self._write(os.path.join(self.folder, "%d.kf" % number), blob)
        except (IOError, OSError, FbrecError) as e:
            self._cannot_save(e)
            return False
        return True

    def _cannot_save(self, e):
        self.unsaved = "%s: index kept in memory only (%s)" % (self.folder, os_reason(e))
        self.report(self.unsaved)
        self.writable = False

    def save(self):
        """Writes the index beside the recording; False (and a report) when it cannot."""
        try:
            self._prepare_folder()
            # After the mkdir, which changes the directory's mtime.
            manifest = json.dumps({"format": FORMAT, "interval": self.interval,
                                   "head": _hex(self.reader.head_bytes),
                                   "mtime": _stamp(self.reader.directory)[1],
                                   "keyframes": self.keyframes}).encode("ascii")
            if len(manifest) > MANIFEST_CAP_BYTES:
                raise FbrecError("%d keyframes, more than a manifest holds" % len(self.keyframes))
            for number, blob in sorted(self.blobs.items()):
                self._write(os.path.join(self.folder, "%d.kf" % number), blob)
            self._remove_stale()
            self._write(os.path.join(self.folder, "files"), self.files.parts())
            self._write(os.path.join(self.folder, "manifest"), manifest)
        except (IOError, OSError, FbrecError) as e:
            self._cannot_save(e)
            return False
        self.blobs.clear()
        self.held = self.unsaved_bytes = 0
        self.unsaved = None
        return True

    def stored_bytes(self):
        """The bytes of the index as saved: its own files, not another reader's temporary ones
        (renamed a moment later), and none that another's save removes meanwhile."""
        total = 0
        for name in os.listdir(self.folder):
            if layout.is_index_file(name) and not name.startswith(files.TEMP_PREFIX):
                found = files.lstat_or_none(os.path.join(self.folder, name))
                total += found.st_size if found is not None else 0
        return total

    def _remove_stale(self):
        """Removes keyframe files the index no longer holds, and temporary files left by a save
        that died. Other readers may be saving the same index at once: a temporary file is
        another's until it is STALE_TEMPORARY_SECONDS old, and a file that vanishes meanwhile
        was removed by one of them."""
        wanted = set(os.path.basename(self._path(k)) for k in self.keyframes)
        now = time.time()
        for name in os.listdir(self.folder):
            if not layout.is_index_file(name) or name in wanted:
                continue
            temporary = name.startswith(files.TEMP_PREFIX)
            if not temporary and not name.endswith(".kf"):
                continue
            path = os.path.join(self.folder, name)
            found = files.lstat_or_none(path)
            if (found is None or not stat.S_ISREG(found.st_mode) or
                    temporary and now - found.st_mtime < STALE_TEMPORARY_SECONDS):
                continue
            try:
                os.remove(path)
            except OSError as e:
                if e.errno != errno.ENOENT:
                    raise

    @staticmethod
    def _write(path, data):
        # The folder is the index's own: a link or pipe under one of its names is unlinked
        # (the name only, never what a link leads to), so that the index can be saved again.
        found = files.lstat_or_none(path)
        if found is not None and not (stat.S_ISREG(found.st_mode) or stat.S_ISDIR(found.st_mode)):
            os.remove(path)
        files.write_atomic(path, data)

    def check_files(self):
        """Reads every stored keyframe file; the first unusable one is reported and dropped
        with those after it (extend() takes them again)."""
        for keyframe in list(self.keyframes):
            try:
                self.records(keyframe)
            except _Unusable as e:
                self._unusable(keyframe, e)
                return


def _interval(reader, seconds):
    """Files between keyframes `seconds` apart at the recording's mean rate (on its recorded
    clock where it has one)."""
    span = reader.end_seconds if reader.clock == "recorded" else reader.seconds
    rate = reader.count / span if span else max(reader.count, 1)
    # Seconds past any recording's length (or not a finite number) give an interval longer
    # than any recording, not an overflow.
    files_between = seconds * rate
    return max(1, int(round(files_between)) if files_between < 2 ** 62 else 2 ** 62)


def _folder_problem(folder):
    """Why DIR/.keyframes cannot hold an index (it is a link, a file, ...), or None."""
    found = files.lstat_or_none(folder)
    if found is None or stat.S_ISDIR(found.st_mode):
        return None
    return "%s, not a directory of its own" % files.kind_of(found.st_mode)


def _is_int(value, low, high=None):
    # JSON's true and false are ints to Python: they are not numbers here.
    return (isinstance(value, int) and not isinstance(value, bool) and value >= low and
            (high is None or value <= high))


def _is_hex(value, length):
    if not isinstance(value, type(u"")) or len(value) != length:
        return False
    try:
        binascii.unhexlify(value.encode("ascii"))
    except (ValueError, TypeError, UnicodeError, binascii.Error):
        return False
    return True


def _picture(keyframe):
    """The number of the keyframe whose N.kf holds this one's picture: its own, or an earlier
    one's where the picture had not changed."""
    return keyframe.get("picture", keyframe["number"])


def _keyframe_problem(keyframe, reader, interval, after, pictures):
    """Why one stored keyframe cannot be used, or None; after: the number of the keyframe
    before it (the first file's - 1 for the first); pictures: (sha256, bytes) of the earlier
    keyframes that have a file of their own, by number."""
    if not isinstance(keyframe, dict) or set(keyframe) - set(("picture",)) != _KEYFRAME_KEYS:
        return "a keyframe without the fields of one"
    number, size, pending = keyframe["number"], keyframe["size"], keyframe["pending"]
    if not _is_int(number, reader.first, reader.first + reader.count - 1) or number <= after:
        return "keyframe number %r outside the recording or out of order" % (number,)
    if number - after < interval:
        return "keyframe %d less than the interval of %d files after the one before" % (
            number, interval)
    if not (isinstance(size, list) and len(size) == 2 and all(_is_int(v, 1) for v in size)
            and not frame_size_problem(*size)):
        return "keyframe %d: frame size %r" % (number, size)
    if not (isinstance(pending, list) and len(pending) == 2 and all(_is_int(v, 0) for v in pending)
            and (pending == [0, 0] or (pending[0] == RAW_BYTES and 0 < pending[1] < RAW_BYTES))):
        return "keyframe %d: carry-over pair %r" % (number, pending)
    previous = keyframe["previous"]
    if not (previous is None or _is_int(previous, reader.first, number)):
        return "keyframe %d: previous file %r" % (number, previous)
    if not (_is_int(keyframe["padding"], 0) and _is_int(keyframe["bogus"], 0)):
        return "keyframe %d: counters" % number
    if not _is_hex(keyframe["carry"], 2 * RAW_BYTES) or not _is_hex(keyframe["sha256"], 64):
        return "keyframe %d: carry-over bytes or checksum" % number
    if not _is_int(keyframe["bytes"], 1, compressed_cap(*size)):
        return "keyframe %d: %r bytes" % (number, keyframe["bytes"])
    if "picture" in keyframe and (not _is_int(keyframe["picture"], 0) or pictures.get(
            keyframe["picture"]) != (keyframe["sha256"], keyframe["bytes"])):
        return "keyframe %d: picture %r, not an earlier keyframe's alike" % (
            number, keyframe["picture"])
    return None


def _manifest_problem(manifest, reader):
    """Why a stored manifest cannot be used for this recording, or None."""
    if not isinstance(manifest, dict) or set(manifest) != set(("format", "interval", "head",
                                                               "mtime", "keyframes")):
        return "not a manifest"
    if manifest["format"] != FORMAT or isinstance(manifest["format"], bool):
        return "format %r, not %d" % (manifest["format"], FORMAT)
    interval, keyframes = manifest["interval"], manifest["keyframes"]
    if not _is_int(interval, 1) or not _is_int(manifest["mtime"], -1):
        return "interval or mtime not a whole number"
    if not _is_hex(manifest["head"], 2 * layout.HEAD_BYTES):
        return "head not 12 bytes of hex"
    if not isinstance(keyframes, list):
        return "keyframes not a list"
    after, pictures = reader.first - 1, {}
    for keyframe in keyframes:
        problem = _keyframe_problem(keyframe, reader, interval, after, pictures)
        if problem:
            return problem
        after = keyframe["number"]
        if "picture" not in keyframe:
            pictures[after] = (keyframe["sha256"], keyframe["bytes"])
    return None


def _read_stored(index):
    """(manifest, files table, None) of the stored index, or (None, None, why it cannot be
    used)."""
    folder, reader = index.folder, index.reader
    try:
        manifest = json.loads(files.read_whole(os.path.join(folder, "manifest"),
                                               MANIFEST_CAP_BYTES).decode("ascii"))
        table = FileTable.stored(os.path.join(folder, "files"), reader.count * _FILE_RECORD.size)
    except files.UnreadableFile as e:
        return None, None, str(e)
    except (ValueError, UnicodeError, RuntimeError) as e:
        # RuntimeError: nesting too deep for the parser (RecursionError on Python 3).
        return None, None, "manifest not JSON (%s)" % e
    problem = _manifest_problem(manifest, reader)
    if problem is None and table.stored_bytes % _FILE_RECORD.size:
        problem = "files: %d bytes, not whole records" % table.stored_bytes
    if problem is None:
        missing = [k for k in manifest["keyframes"] if _kf_stamp(index, k) != k["bytes"]]
        if missing:
            problem = "%s missing or of the wrong size" % os.path.basename(index._path(missing[0]))
    if problem is not None:
        table.close()
    return manifest, table, problem


def _load(index, seconds):
    """Reads a stored index into `index`; False when there is none that fits, reporting why
    a stored one is unusable."""
    folder, reader = index.folder, index.reader
    # A folder that cannot hold an index is reported once, by save().
    if _folder_problem(folder) or files.lstat_or_none(os.path.join(folder, "manifest")) is None:
        return False
    manifest, table, problem = _read_stored(index)
    if problem is not None:
        index.report("%s: keyframe index unusable (%s); rebuilding it" % (folder, problem))
        return False
    interval = manifest["interval"]
    if seconds is not None and interval != _interval(reader, seconds):
        return False
    head = binascii.unhexlify(manifest["head"].encode("ascii"))
    if layout.unpack_head(head)[0] != reader.first:
        return False
    index.interval = interval
    index.keyframes = manifest["keyframes"]
    index.unchanged = (head == reader.head_bytes and
                       manifest["mtime"] == _stamp(reader.directory)[1] and
                       table.stored_bytes == reader.count * _FILE_RECORD.size)
    index.files = table
    return True


def _facts_field(facts):
    """A Player's facts ((flags, bits known) or None) as the files record keeps them."""
    return _UNKNOWN if facts is None else facts[0] | facts[1] << 8


def _tell_facts(index):
    """Gives the reader what the decodes that built the index showed of each file's update
    starts, to check its flags with, a page at a time as the reader reads them (a stored field
    is taken as far as it makes sense)."""
    reader = index.reader
    if reader.update_flags is None:
        return  # no flags to check
    bits = layout.FLAG_UPDATE_START | layout.FLAG_LATER_START
    first = reader.first

    def facts_of(start, stop):
        # The table is read as it stands when asked (extend() may have gone on). Anyone could
        # have written it: a record not of the file its place is for, or a field out of
        # range, is passed over.
        table = index.files
        for at in range(start - first, min(stop - first, len(table))):
            number, _, _, field = table[at]
            if number == first + at and 0 <= field <= 0xFFFF and \
                    field >> 8 & layout.FLAG_LATER_START:
                yield number, field & bits, field >> 8 & bits
    reader.learn_lazily(facts_of)


def _kf_stamp(index, keyframe):
    """The size of a keyframe's file when it is a regular file, else None."""
    found = files.lstat_or_none(index._path(keyframe))
    return found.st_size if found is not None and stat.S_ISREG(found.st_mode) else None


def _keep_valid_prefix(index):
    """Drops what the recording no longer matches: files and keyframes from the first change."""
    end = index.reader.first + index.reader.count
    keep = 0
    for number, size, mtime, _ in index.files:
        if (number != index.reader.first + keep or number >= end or
                _stamp(layout.data_path(index.reader.directory, number)) != (size, mtime)):
            break
        keep += 1
    del index.files[keep:]
    valid_end = index.reader.first + keep
    index.keyframes = [k for k in index.keyframes if k["number"] < valid_end]


def open_index(directory, seconds=None, report=lambda message: None, verify=False, save=True,
               build=True):
    """The recording's keyframe index, checked, extended or built as needed, and saved.

    seconds: the time between keyframes; None keeps a stored index's, or takes the default.
    verify compares every data file with the index even when the directory looks unchanged.
    save=False keeps what was built in memory: a reader that must leave the recording as it
    found it (the web player) still reads a stored index.
    build=False leaves the index as read: the caller extends it (Index.extend, in slices).
    """
    reader = Reader(directory)
    for problem in reader.problems:
        report(problem)
    index = Index(reader, None, report)
    index.writable = save
    if _load(index, seconds):
        if index.unchanged and not verify:
            _tell_facts(index)
            return index
        _keep_valid_prefix(index)
        if verify:
            index.check_files()
    else:
        index.interval = _interval(reader, seconds or DEFAULT_SECONDS)
        index.keyframes, index.files = [], FileTable()
    _tell_facts(index)
    if len(index.files) < reader.count and build:
        report("%s: %s the keyframe index" % (directory, "extending" if index.files else "building"))
        index.extend()
    if index.writable and build:  # not once a keyframe could not be written (said then)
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
        self.position = None  # number of the file played whole last
        self._at = None       # (number, upto) of the point reached, upto inf for a whole file
        # Forward seeks play every file on the way (none passed over unnamed), as an export
        # does; else a keyframe nearer the target is restored.
        self.play_on = False

    def forget(self):
        """The next seek rebuilds the state, as a change made to the frame outside the
        recording (turning it grey) cannot be played back out of it."""
        self.position = self._at = None

    def follow(self, reader):
        """Goes on with a newer reading of the same recording's head file."""
        self.reader = reader
        if self.index is not None:
            self.index.reader = reader

    def seek(self, number, upto=None):
        """True when the state was rebuilt rather than played on to `number`.

        upto: stops inside file `number`, after its first `upto` stream bytes (an update
        point, fbrec.updates); the file is played whole from its start when the replay goes on.
        """
        whole = number if upto is None else number - 1
        target = (number, float("inf") if upto is None else upto)
        if target == self._at:
            return False
        ahead = None if self.position is None else whole - self.position
        # A few files ahead (a viewer's step) play on whatever keyframe lies between: restoring
        # one unpacks a whole frame and has the caller paint all of it again.
        jumped = (ahead is None or self._at is None or target < self._at or ahead < 0 or
                  (ahead > 0 and not self.play_on and not self._near(ahead) and
                   self._keyframe_after_position(whole)))
        start = None if self.position is None else self.position + 1
        if jumped:
            if self.index is not None:
                self.player, start = self.index.restore_before(whole)
                if self.index.rebuild:
                    self.index.extend()
                    if self.index.writable:
                        self.index.save()
                    self.player, start = self.index.restore_before(whole)
            else:
                self.player, start = None, None
        for self.player, chunk, problem in replay(self.reader, start=start, stop=whole + 1,
                                                  player=self.player):
            if problem is not None:
                self.report(describe(chunk, problem))
        self.position, self._at = whole, target
        if upto is not None:
            self._play_part(number, upto)
        return jumped

    def _near(self, ahead):
        """Few enough files ahead to play on past any keyframe, and fewer than lie between two."""
        return ahead <= PLAY_ON_FILES and (self.index is None or ahead < self.index.interval)

    def _keyframe_after_position(self, whole):
        """A keyframe lies between the file played last and file `whole`: restoring it replays
        less than playing on."""
        keyframe = self.index.before(whole) if self.index is not None else None
        return keyframe is not None and keyframe["number"] > self.position

    def _play_part(self, number, upto):
        chunk = next(self.reader.chunks(start=number, stop=number + 1), None)
        if chunk is None or chunk.problem is not None:
            return  # replayed whole later, which reports it
        if self.player is None:
            self.player = Player(*self.reader.frame_size())
        problem = self.player.play(chunk, upto)
        if problem is not None:
            self.report(describe(chunk, problem))
