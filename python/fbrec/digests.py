"""Tamper evidence: every data file's SHA-256 chained to the one before, in the digests file.

    chain = Chain(directory, start_us, width, height, kept)   # the Writer's own
    chain.add_file(number, flags, micros, parts)   # before the data file is renamed into place
    chain.moved_to(first)                           # --keep removed the files before first
    chain.close(head_bytes, end_us, sign=None)      # the close record, and a signature
    verify(directory).as_dict()                     # what fbrec verify and info report

The digests file (framed as fbrec.records says, magic b"FBDIGST1") is written by the
recording's writer alone, one whole record per write, as the times file is; records:

    anchor     where the chain starts: the first file it goes on from, the times file's start,
               the frame size, flags (1: --keep removes old files) and the chain value before
               that file. At file 0 the value is SHA-256(magic, start, width, height); --keep
               writes the file afresh from a later anchor once the records of removed files are
               the greater part, so the chain starts from a kept point.
    file       a data file's number, its time record's flags and microseconds, the SHA-256 of
               its logical bytes (chunk header and stream, as the writer built them, however
               the file is stored) and the chain value: SHA-256(the value before, number,
               flags, microseconds, the file's digest). Appended before the file is renamed
               into place, so every data file present has one even after SIGKILL. A file that
               could not be written (a full disk) is withdrawn: its record stays, without its
               file, and the seal goes on from the value before it (a failed file ends the
               recording).
    close      the head file's bytes (the count of files among them), the end mark's
               microseconds, the last file's chain value, the count and chain of the markers
               then on file (fbrec.marks.SealChain) and the seal: SHA-256 of the magic, the
               anchor's body, the last file's chain value and the close record's fields before
               it. Only a recording closed by its writer has one.
    signature  an Ed25519 public key and its signature of SIGNED_PREFIX + seal (record --sign),
               in the same write as the close record.

Markers may be put at any time, by another process, also after the close: each carries its own
seal in the marks file (fbrec.marks, kind 4), so that a marker put later neither breaks this
file's chain nor goes uncovered; the close record covers those there at the close.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import collections
import errno
import hashlib
import io
import os
import struct

from fbrec import datafile, files, layout, marks, records, timestable
from fbrec.present import Present
from fbrec.errors import FbrecError, os_message

MAGIC = b"FBDIGST1"
KNOWN_FEATURES = 0
KIND_ANCHOR = 1
KIND_FILE = 2
KIND_CLOSE = 3
KIND_SIGNATURE = 4
FLAG_KEPT = 1
SIGNED_PREFIX = b"FBDIGST1 seal "
_ANCHOR = struct.Struct("<IqiiI32s")  # first, start_us, width, height, flags, chain
_FILE = struct.Struct("<IHq32s32s")   # number, flags, micros, digest, chain
_STEP = struct.Struct("<IHq")
_CLOSE_FIELDS = struct.Struct("<12sq32sI32s")  # head, end_us, last chain, markers, their chain
_CLOSE = struct.Struct(_CLOSE_FIELDS.format + "32s")  # and the seal
_SIGNATURE = struct.Struct("<32s64s")  # Ed25519 public key, signature
FILE_RECORD_BYTES = records.HEADER.size + _FILE.size + records.CRC_BYTES
# A file record for each 32-bit file number, and room for the rest: read a block at a time
# (records.Walk), never whole, so the cap is only what no writer makes.
DIGESTS_MAX_BYTES = records.PREAMBLE.size + FILE_RECORD_BYTES * (1 << 32) + (1 << 20)
# Problems a verification lists at most; it counts the rest.
MAX_PROBLEMS = 100


def sha256(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part)
    return h.digest()


def initial_chain(start_us, width, height):
    return sha256(MAGIC, struct.pack("<qii", start_us, width, height))


def step(before, number, flags, micros, digest):
    return sha256(before, _STEP.pack(number, flags, micros), digest)


def seal_of(anchor_body, last_chain, close_fields):
    return sha256(MAGIC, anchor_body, last_chain, close_fields)


def logical_bytes(path):
    """A data file's logical bytes (chunk header and stream), what its digest is taken over:
    the one read of data files that verification makes."""
    return datafile.read_logical(path)


def marks_chain(directory):
    """(SealChain over the marks file's readable records, the walk's damage or None)."""
    chain = marks.SealChain()
    try:
        data = files.read_whole(layout.marks_path(directory), marks.MAX_MARKS_BYTES)
    except files.UnreadableFile as e:
        return chain, None if e.missing else e.reason
    walk = records.Walk(data, marks.MAGIC, marks.KNOWN_FEATURES, "marks")
    for _, kind, body in walk:
        chain.add(kind, body)
    return chain, walk.damage


class Chain(object):
    """The writer's side: the digests file made afresh with its anchor, and appended to."""

    def __init__(self, directory, start_us, width, height, kept):
        self.path = layout.digests_path(directory)
        self.directory = directory
        self._fd = None
        self._flags = FLAG_KEPT if kept else 0
        self._start = (start_us, width, height)
        self._first = 0
        self._anchor = _ANCHOR.pack(0, start_us, width, height, self._flags,
                                    initial_chain(start_us, width, height))
        self.value = self._before = initial_chain(start_us, width, height)
        # The file records of the files present, to write the file afresh from (--keep only:
        # without it nothing is ever dropped, and nothing is kept here).
        self._present = collections.deque() if kept else None
        self._on_disk = 0
        self._rewrite()

    def _rewrite(self):
        self.release()
        kept = tuple(record for _, record in self._present or ())
        body = (records.pack_preamble(MAGIC), records.pack(KIND_ANCHOR, self._anchor)) + kept
        files.write_atomic(self.path, body, sync=True)
        self._fd = files.open_for_append(self.path, DIGESTS_MAX_BYTES)[0]
        self._on_disk = len(kept)

    def _append(self, record):
        try:
            if os.write(self._fd, record) != len(record):
                raise OSError(errno.ENOSPC, "short write")
        except OSError as e:
            raise FbrecError(os_message(self.path, e))

    def add_file(self, number, flags, micros, parts):
        """Appends the record of data file `number`, its logical bytes the parts joined."""
        digest = sha256(*parts)
        self._before = self.value
        self.value = step(self.value, number, flags, micros, digest)
        record = records.pack(KIND_FILE, _FILE.pack(number, flags, micros, digest, self.value))
        self._append(record)
        self._on_disk += 1
        if self._present is not None:
            self._present.append((number, record))

    def withdraw(self):
        """The last file added never made it into place: the chain goes on from before it, as
        a reader finds its record (kept: appends are never undone) and no file."""
        self.value = self._before
        if self._present:
            self._present.pop()

    def moved_to(self, first):
        """The files before `first` are gone: the file is written afresh from an anchor there
        once their records are the greater part (as the times file is)."""
        while self._present and self._present[0][0] < first:
            number, record = self._present.popleft()
            self._first, self._anchor_value = number + 1, _FILE.unpack(
                record[records.HEADER.size:-records.CRC_BYTES])[4]
        if self._first and self._on_disk > 2 * len(self._present) + 64:
            self._anchor = _ANCHOR.pack(self._first, self._start[0], self._start[1],
                                        self._start[2], self._flags, self._anchor_value)
            self._rewrite()

    def close(self, head_bytes, end_us, sign=None):
        """Appends the close record (and the signature, sign(message) -> (public key,
        signature), in the same write) and makes the file durable."""
        chain, _ = marks_chain(self.directory)
        fields = _CLOSE_FIELDS.pack(head_bytes, end_us, self.value, chain.count, chain.value)
        seal = seal_of(self._anchor, self.value, fields)
        record = records.pack(KIND_CLOSE, fields + seal)
        if sign is not None:
            record += records.pack(KIND_SIGNATURE, _SIGNATURE.pack(*sign(SIGNED_PREFIX + seal)))
        self._append(record)
        try:
            os.fsync(self._fd)
        except OSError as e:
            raise FbrecError(os_message(self.path, e))

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def fingerprint(public_key):
    """A public key as people compare it: the first 8 bytes of its SHA-256, in hex."""
    return binascii.hexlify(sha256(public_key)[:8]).decode("ascii")


class Verification(object):
    """What verify() found: status "verified" (closed, everything matches), "open" (everything
    present matches, but there is no close record: still recording, a writer killed, or the
    tail taken away), "mismatch" (problems: [(file name, problem)], in the order met, the
    first first) or "none" (no digests file: made before them, or by another writer)."""

    def __init__(self, directory):
        self.directory = directory
        self.status = None
        self.closed = False
        self.recording = layout.writer_holding(directory) is not None
        self.anchor = None       # (first, flags) of the anchor
        self.files = 0           # data files whose digest matched
        self.last = None         # the number of the last file record
        self.problems = []
        self.more_problems = 0
        self.later_markers = 0   # markers put after the close, covered by their own seals
        self.seal = None
        self.signature = None    # (public key, signature) bytes

    def problem(self, name, text):
        if len(self.problems) < MAX_PROBLEMS:
            self.problems.append((name, text))
        else:
            self.more_problems += 1

    def as_dict(self):
        signed = self.signature is not None
        return {
            "status": self.status, "closed": self.closed, "being_recorded": self.recording,
            "files": self.files,
            "first": None if self.anchor is None else self.anchor[0],
            "kept": bool(self.anchor and self.anchor[1] & FLAG_KEPT),
            "last": self.last,
            "problems": [{"file": name, "problem": text} for name, text in self.problems],
            "more_problems": self.more_problems,
            "later_markers": self.later_markers,
            "seal": None if self.seal is None else binascii.hexlify(self.seal).decode("ascii"),
            "signed_by": fingerprint(self.signature[0]) if signed else None,
        }


def verify(directory, read=logical_bytes):
    """Checks the recording in directory against its digests file: a Verification.
    read(path) gives a data file's logical bytes (files.UnreadableFile when it cannot)."""
    found = Verification(directory)
    # A writer puts a file's time record on file, then its digest record, then the file: the
    # other way round here (the files listed, the times read, then the digests), every file
    # listed has both records in what is read, while a writer records too.
    if not os.path.lexists(layout.digests_path(directory)):
        found.status = "none"  # before the listing: a recording without digests costs nothing
        return found
    check = _Check(found, directory, read)
    try:
        try:
            fd = files.open_regular(layout.digests_path(directory), DIGESTS_MAX_BYTES)
        except files.UnreadableFile as e:
            if e.missing:
                found.status = "none"
                return found
            found.problem(layout.DIGESTS_NAME, e.reason)
            found.status = "mismatch"
            return found
        # The size at the open is what is walked (a writer appends on); a block at a time.
        with io.open(fd, "rb", buffering=0) as f:
            check.run(f, os.fstat(fd).st_size)
    finally:
        check.close()
    found.status = "mismatch" if found.problems or found.more_problems else \
        "verified" if found.closed else "open"
    return found


class _Check(object):
    """One walk through the digests file, checking each data file and the time it states as
    it comes, then what only the end tells: files not covered, the head, the markers."""

    def __init__(self, found, directory, read):
        self.found, self.directory, self.read = found, directory, read
        # A bit a file and a block of the times file at a time: a recording may hold millions.
        self.present, self.last_listed = Present(), -1
        for name in files.names(directory):
            number = layout.data_number(name)
            if number is not None:
                self.present.add(number)
                self.last_listed = max(self.last_listed, number)
        times = self.times = timestable.open_table(directory)
        self.end_us = times.end_us if times is not None and times.problem is None else None
        self.head = self._head()
        self.head_first = layout.unpack_head(self.head)[0] if self.head and \
            len(self.head) == layout.HEAD_BYTES else None
        # A file record's missing file, allowed as the last one only: the chunk in flight, or
        # one withdrawn (the seal goes on from the chain value before it, kept here).
        self.missing_last = self.before_missing = None

    def _head(self):
        try:
            data = files.read_whole(layout.head_path(self.directory), layout.HEAD_BYTES)
        except files.UnreadableFile as e:
            self.found.problem(layout.HEAD_NAME, e.reason)
            return None
        return data

    def run(self, f, size):
        found = self.found
        walk = records.Walk(f, MAGIC, KNOWN_FEATURES, "digests", size=size)
        anchor_body = value = close = None
        for offset, kind, body in walk:
            where = "%s (byte %d)" % (layout.DIGESTS_NAME, offset)
            if anchor_body is None:
                if kind != KIND_ANCHOR or len(body) != _ANCHOR.size:
                    found.problem(where, "does not start with an anchor record")
                    return
                anchor_body, value = body, self._anchor(body, where)
            elif kind == KIND_FILE and close is None and len(body) == _FILE.size:
                value = self._file(_FILE.unpack(body), value, where)
            elif kind == KIND_CLOSE and close is None and len(body) == _CLOSE.size:
                close = body
                found.seal = self._close(body, anchor_body, value, where)
            elif kind == KIND_SIGNATURE and close is not None and found.signature is None \
                    and len(body) == _SIGNATURE.size:
                found.signature = _SIGNATURE.unpack(body)
            elif kind in (KIND_ANCHOR, KIND_FILE, KIND_CLOSE, KIND_SIGNATURE):
                found.problem(where, "a record out of its place (kind %d)" % kind)
        if walk.damage:
            found.problem(layout.DIGESTS_NAME, walk.damage)
        if anchor_body is None:
            if not walk.damage:
                found.problem(layout.DIGESTS_NAME, "holds no anchor record")
            return
        self._rest(close)

    def _anchor(self, body, where):
        first, start_us, width, height, flags, value = _ANCHOR.unpack(body)
        self.found.anchor = (first, flags)
        self.next_number = first
        if first == 0 and value != initial_chain(start_us, width, height):
            self.found.problem(where, "the anchor's chain value is not the start's")
        if self.times is None or self.times.problem is not None:
            self.found.problem(layout.TIMES_NAME, "missing" if self.times is None
                               else self.times.problem)
        elif self.times.start_us != start_us:
            self.found.problem(layout.TIMES_NAME, "its start is not the one the digests state")
        return value

    def _file(self, fields, value, where):
        number, flags, micros, digest, chain = fields
        found = self.found
        name = layout.data_name(number)
        if number != self.next_number:
            found.problem(where, "the record of %s where %s's was due"
                          % (name, layout.data_name(self.next_number)))
        self.next_number = number + 1
        if self.missing_last is not None:
            found.problem(layout.data_name(self.missing_last), "missing")
            self.missing_last = None
        if chain != step(value, number, flags, micros, digest):
            found.problem(where, "the record of %s does not chain on from the one before" % name)
        found.last = number
        if number not in self.present:
            if found.recording and (number > self.last_listed or found.anchor[1] & FLAG_KEPT):
                return chain  # written since the files were listed, or removed by --keep
            # --keep moves the head on, then removes the files before it.
            if not (found.anchor[1] & FLAG_KEPT and self.head_first is not None and
                    number < self.head_first):
                self.missing_last, self.before_missing = number, value
            return chain
        try:
            data = self.read(layout.data_path(self.directory, number))
        except files.UnreadableFile as e:
            # --keep removes files as it records: one gone since the listing is not damage.
            if not (e.missing and found.recording and found.anchor[1] & FLAG_KEPT):
                found.problem(name, e.reason)
        else:
            if sha256(data) != digest:
                found.problem(name, "does not match its digest")
            else:
                found.files += 1
        if self.times is not None and self.times.problem is None:
            stated = self.times.lookup(number)
            if stated is None:
                # While --keep records, the times file may be written afresh without a file
                # that is being removed.
                if not (found.recording and found.anchor[1] & FLAG_KEPT):
                    found.problem(layout.TIMES_NAME, "no time for %s" % name)
            elif stated != (micros, flags):
                found.problem(layout.TIMES_NAME, "the time of %s does not match its digest"
                              % name)
        return chain

    def _close(self, body, anchor_body, value, where):
        head, end_us, last, count, chain, seal = _CLOSE.unpack(body)
        found = self.found
        found.closed = True
        first, files_listed, _ = layout.unpack_head(head)
        if self.missing_last is not None and self.missing_last == first + files_listed and \
                seal == seal_of(anchor_body, self.before_missing, body[:-len(seal)]):
            # The last file could not be written, and the writer closed without it.
            value, found.last, self.missing_last = self.before_missing, self.missing_last - 1, None
        if last != value:
            found.problem(where, "the close record's last chain value is not the last file's")
        if seal != seal_of(anchor_body, value, body[:-len(seal)]):
            found.problem(where, "the close record's seal is not that of the records before")
        if self.head is not None and self.head != head:
            found.problem(layout.HEAD_NAME, "does not match the close record")
        if found.last is not None and found.last != first + files_listed - 1:
            found.problem(where, "the close record lists files to %s, the records end at %s"
                          % (layout.data_name(first + files_listed - 1),
                             layout.data_name(found.last)))
        if self.end_us is not None and self.end_us != end_us:
            found.problem(layout.TIMES_NAME, "its end is not the one the close record states")
        self.close_markers = (count, chain)
        return seal

    def _rest(self, close):
        found = self.found
        if self.missing_last is not None and close is not None:
            found.problem(layout.data_name(self.missing_last), "missing")
        # A file record goes out before its file is renamed into place: a file past the
        # records, or before the anchor, was put there by someone else.
        start = found.anchor[0]
        stop = start if found.last is None else found.last + 1
        for number in self._listed_outside(start, stop):
            # While --keep records, the digests may have been written afresh from a later
            # anchor since the files were listed.
            if number < start and found.recording and found.anchor[1] & FLAG_KEPT:
                continue
            if not start <= number < stop:
                found.problem(layout.data_name(number), "not covered by the digests (added?)")
        self._markers(close)

    def _listed_outside(self, start, stop):
        """The files listed before `start` or from `stop` on, in order."""
        number = self.present.lowest(0)
        while number is not None and number < start:
            yield number
            number = self.present.lowest(number + 1)
        number = self.present.lowest(stop)
        while number is not None:
            yield number
            number = self.present.lowest(number + 1)

    def close(self):
        if self.times is not None:
            self.times.close()

    def _markers(self, close):
        found = self.found
        try:
            data = files.read_whole(layout.marks_path(self.directory), marks.MAX_MARKS_BYTES)
        except files.UnreadableFile as e:
            data = None
            if not e.missing:
                found.problem(layout.MARKS_NAME, e.reason)
            elif close is not None and self.close_markers[0]:
                found.problem(layout.MARKS_NAME, "missing; the close record covers %d records"
                              % self.close_markers[0])
        chain, covered = marks.SealChain(), 0
        walk = records.Walk(data or marks.pack_preamble(), marks.MAGIC, marks.KNOWN_FEATURES,
                            "marks")
        at_close = None if close is None else self.close_markers
        for offset, kind, body in walk:
            where = "%s (byte %d)" % (layout.MARKS_NAME, offset)
            if kind != marks.KIND_SEAL:
                chain.add(kind, body)
                if at_close and chain.count == at_close[0] and chain.value != at_close[1]:
                    found.problem(where, "the records to here are not those the close covers")
                continue
            if marks.unpack_seal(body) != (chain.count, chain.value):
                found.problem(where, "a seal that does not match the records before it")
            covered = chain.count
        if walk.damage:
            found.problem(layout.MARKS_NAME, walk.damage)
        if at_close:
            if chain.count < at_close[0]:
                found.problem(layout.MARKS_NAME, "holds %d records, the close record covers %d"
                              % (chain.count, at_close[0]))
            covered = max(covered, at_close[0])
            found.later_markers = max(0, covered - at_close[0])
        if chain.count > covered:
            found.problem(layout.MARKS_NAME, "%d records not covered by a seal (added?)"
                          % (chain.count - covered))
