"""The text catalogue of a folder of recordings: one SQLite file, ROOT/.fbrec-text.sqlite, of
the text rows (fbrec.textindex) of every recording under ROOT, searched with SQLite's FTS5.

    stored = open_catalogue(root, report)        # None when absent or unusable (reported)
    write_catalogue(root, stored, keep, fresh)   # the new file, whole, renamed into place
    for hit in stored.search(query, limit=100): ...

One file for all: a search is one query whatever the number of recordings. A recording is
read again when its stamp changes: its head file's bytes, its times file's size and mtime, and
the count and latest mtime of its data files. The directory's mtime is left out: the catalogue
of a single recording lives in that recording's directory, and renaming it there changes it.

The file is a cache anyone could have tampered with: it is opened without following a link,
read only when it is a regular SQLite file of exactly this schema, every value read is checked
for its type, and one that fails is reported in one line and rebuilt. It is written whole
under a temporary name beside it and renamed into place; a link or pipe under its name loses
the name (never what a link leads to), a directory there is refused.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import collections
import json
import os
import sqlite3
import stat

from fbrec import files, layout
from fbrec.errors import FbrecError, UsageError

NAME = layout.TEXT_NAME
FORMAT = 1
# The largest catalogue opened: some 60 million rows of a line of text each.
CAP_BYTES = 16 << 30
SCHEMA = (
    "CREATE TABLE recordings (name TEXT PRIMARY KEY, stamp TEXT NOT NULL, start_utc REAL, "
    "duration REAL NOT NULL)",
    "CREATE TABLE lines (id INTEGER PRIMARY KEY, recording TEXT NOT NULL, start REAL NOT NULL, "
    "end REAL NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, w INTEGER NOT NULL, "
    "h INTEGER NOT NULL, text TEXT NOT NULL, words TEXT NOT NULL)",
    "CREATE INDEX lines_by_recording ON lines (recording)",
    "CREATE VIRTUAL TABLE lines_fts USING fts5(text, content='lines', content_rowid='id')",
)
_URI = sqlite3.sqlite_version_info >= (3, 7, 7) and bytes is not str  # 2.7 cannot pass uri=


# A row as read back: what write_catalogue takes, as fbrec.textindex.TextRow is.
Row = collections.namedtuple("Row", "start end rect text words")


class Damaged(FbrecError):
    """A catalogue that cannot be used; its text says why, in one line."""


def catalogue_path(root):
    return os.path.join(root, NAME)


def _stat_pair(path):
    try:
        st = os.lstat(path)
    except OSError:
        return [-1, -1]
    return [st.st_size, int(round(st.st_mtime * 1e6))]


def stamp(directory):
    """What changes whenever the recording does (see the module's notes), as text."""
    try:
        head = binascii.hexlify(files.read_whole(layout.head_path(directory),
                                                 layout.HEAD_BYTES)).decode("ascii")
    except files.UnreadableFile:
        head = None
    count, latest = 0, -1
    try:
        names = os.listdir(directory)
    except OSError:
        names = []
    for name in names:
        if layout.data_number(name) is not None:
            count += 1
            latest = max(latest, _stat_pair(os.path.join(directory, name))[1])
    return json.dumps({"format": FORMAT, "head": head, "data": [count, latest],
                       "times": _stat_pair(layout.times_path(directory))}, sort_keys=True)


def _connect(fd, path):
    """A read-only connection to the file open at fd, by the descriptor: what is read is the
    file checked, whatever its name points at meanwhile."""
    name = "/proc/self/fd/%d" % fd if os.path.isdir("/proc/self/fd") else path
    if _URI:
        return sqlite3.connect("file:%s?mode=ro&immutable=1" % _quote(name), uri=True)
    connection = sqlite3.connect(name)
    connection.execute("PRAGMA query_only = 1")
    return connection


def _quote(path):
    from urllib.parse import quote  # Python 3 only, as uri= is
    return quote(os.path.abspath(path))


def _schema(connection, database="main"):
    return sorted(connection.execute(
        "SELECT type, name, tbl_name, sql FROM %s.sqlite_master" % database).fetchall())


_expected = []


def _expected_schema():
    if not _expected:
        memory = sqlite3.connect(":memory:")
        for statement in SCHEMA:
            memory.execute(statement)
        _expected.append(_schema(memory))
        memory.close()
    return _expected[0]


class Stored(object):
    """An open catalogue, checked: recordings {name: (stamp, start_utc, duration)}."""

    def __init__(self, path, fd, connection, recordings):
        self.path, self._fd, self.connection, self.recordings = path, fd, connection, recordings
        self.fd_path = "/proc/self/fd/%d" % fd if os.path.isdir("/proc/self/fd") else path

    def close(self):
        self.connection.close()
        os.close(self._fd)

    def search(self, query, report=lambda message: None, recording=None, limit=None, after=0):
        """Yields (id, name, start, end, (x, y, w, h), text, words) of each line that matches,
        by recording and time, at most limit of them, from the row after id `after` on (the
        next page starts after the last id of this one); only the recording named, when one
        is. UsageError for a query FTS5 cannot parse.

        In the order of the rows' ids, which the writer gives by recording and time: FTS5
        hands its matches over in that order, so that the first hits of a word on a million
        lines come at once, without sorting every one."""
        check_query(query)
        where, values = "lines_fts MATCH ? AND lines_fts.rowid > ?", [query, after]
        if recording is not None:
            # Its rows are one run of ids: FTS5 is handed the range, not every match to test.
            # Each alone, so that each is one step down the index.
            low, high = (self.connection.execute(
                "SELECT %s(id) FROM lines WHERE recording = ?" % end, (recording,)).fetchone()[0]
                for end in ("min", "max"))
            if low is None:
                return
            where += " AND lines_fts.rowid BETWEEN ? AND ? AND l.recording = ?"
            values += [low, high, recording]
        sql = ("SELECT l.id, l.recording, l.start, l.end, l.x, l.y, l.w, l.h, l.text, l.words "
               "FROM lines_fts JOIN lines AS l ON l.id = lines_fts.rowid WHERE %s "
               "ORDER BY lines_fts.rowid" % where)
        if limit is not None:
            sql += " LIMIT %d" % max(0, int(limit))
        passed = 0
        try:
            for row in self.connection.execute(sql, values):
                hit = _hit(row)
                if hit is None:
                    passed += 1
                    continue
                yield hit
        except sqlite3.DatabaseError as e:
            raise Damaged("%s: damaged (%s); fbrec index --text rebuilds it" % (self.path, e))
        if passed:
            report("%s: passed over %d damaged rows" % (self.path, passed))

    def lines(self, name, report=lambda message: None):
        """Yields (start, end, (x, y, w, h), text, words) of every line read in the recording
        `name`, by time."""
        passed = 0
        try:
            for row in self.connection.execute(
                    "SELECT id, recording, start, end, x, y, w, h, text, words FROM lines "
                    "WHERE recording = ? ORDER BY start, y, x", (name,)):
                hit = _hit(row)
                if hit is None:
                    passed += 1
                    continue
                yield hit[2:]
        except sqlite3.DatabaseError as e:
            raise Damaged("%s: damaged (%s); fbrec index --text rebuilds it" % (self.path, e))
        if passed:
            report("%s: passed over %d damaged rows" % (self.path, passed))

    def rows_of(self, name):
        """The Rows of recording name, by time; rows of the wrong types left out."""
        rows = []
        try:
            for row in self.connection.execute(
                    "SELECT id, recording, start, end, x, y, w, h, text, words FROM lines "
                    "WHERE recording = ? ORDER BY id", (name,)):
                hit = _hit(row)
                if hit is not None:
                    words = [tuple(w) for w in hit[6] if isinstance(w, list) and len(w) == 5]
                    rows.append(Row(hit[2], hit[3], hit[4], hit[5], words))
        except sqlite3.DatabaseError as e:
            raise Damaged("%s: damaged (%s); fbrec index --text rebuilds it" % (self.path, e))
        return rows

    def count(self, query):
        """How many lines match, counted by FTS5 alone (no row of lines is read)."""
        check_query(query)
        try:
            return self.connection.execute(
                "SELECT count(*) FROM lines_fts WHERE lines_fts MATCH ?", (query,)).fetchone()[0]
        except sqlite3.DatabaseError as e:
            raise Damaged("%s: damaged (%s); fbrec index --text rebuilds it" % (self.path, e))


_TEXT = (type(u""),)


def _hit(row):
    rowid, name, start, end, x, y, w, h, text, words = row
    numbers = (start, end)
    if not isinstance(rowid, int) or not isinstance(name, _TEXT) or not isinstance(text, _TEXT) or \
            not all(isinstance(v, float) for v in numbers) or \
            not all(isinstance(v, int) and not isinstance(v, bool) for v in (x, y, w, h)):
        return None
    try:
        words = json.loads(words)
    except (TypeError, ValueError):
        words = None
    if not isinstance(words, list):
        return None
    return rowid, name, start, end, (x, y, w, h), text, words


def check_query(query):
    """UsageError naming what FTS5 finds wrong in the query (tried on an empty table, so that
    the fault is the query's and not a catalogue's)."""
    memory = sqlite3.connect(":memory:")
    try:
        memory.execute("CREATE VIRTUAL TABLE t USING fts5(text)")
        memory.execute("SELECT rowid FROM t WHERE t MATCH ?", (query,)).fetchall()
    except sqlite3.OperationalError as e:
        raise UsageError("query %r: %s" % (query, e))
    finally:
        memory.close()


def open_catalogue(root, report=lambda message: None, thorough=False):
    """The catalogue under root, checked (thorough: every page read, as before copying from
    it); None when there is none, or when it is unusable, which is reported in one line."""
    path = catalogue_path(root)
    if files.lstat_or_none(path) is None:
        return None
    try:
        return _open(path, thorough)
    except (Damaged, files.UnreadableFile) as e:
        report("%s; rebuilt when indexed" % e)
        return None


def _open(path, thorough):
    fd = files.open_regular(path, CAP_BYTES)
    connection = None
    try:
        connection = _connect(fd, path)
        try:
            if connection.execute("PRAGMA user_version").fetchone()[0] != FORMAT:
                raise Damaged("%s: not a text catalogue of format %d" % (path, FORMAT))
            if _schema(connection) != _expected_schema():
                raise Damaged("%s: not the text catalogue's tables" % path)
            if thorough:
                verdict = connection.execute("PRAGMA quick_check").fetchall()
                if verdict != [("ok",)]:
                    raise Damaged("%s: damaged (%s)" % (path, verdict[0][0]))
            recordings = {}
            for name, text, start_utc, duration in connection.execute(
                    "SELECT name, stamp, start_utc, duration FROM recordings"):
                if not isinstance(name, _TEXT) or not isinstance(text, _TEXT) or \
                        not isinstance(duration, float) or \
                        not (start_utc is None or isinstance(start_utc, float)):
                    raise Damaged("%s: a recording's entry of the wrong types" % path)
                recordings[name] = (text, start_utc, duration)
        except sqlite3.DatabaseError as e:
            raise Damaged("%s: not a usable SQLite file (%s)" % (path, e))
        return Stored(path, fd, connection, recordings)
    except BaseException:
        if connection is not None:
            connection.close()
        os.close(fd)
        raise


def _make_way(path, report):
    """Lets the name be renamed over: a link or pipe there loses its name, a directory is
    refused."""
    found = files.lstat_or_none(path)
    if found is None or stat.S_ISREG(found.st_mode):
        return
    if stat.S_ISDIR(found.st_mode):
        raise FbrecError("%s: a directory; the text catalogue is not written" % path)
    report("%s: %s; replaced by the text catalogue" % (path, files.kind_of(found.st_mode)))
    os.remove(path)


def write_catalogue(root, stored, keep, fresh, report=lambda message: None):
    """Writes the catalogue of root anew: the recordings named in keep as stored has them, and
    fresh {name: (stamp, start_utc, duration, rows)} with rows [TextRow]."""
    path = catalogue_path(root)
    fd, temp = files.new_temporary(path)
    os.close(fd)
    try:
        try:
            _fill(temp, stored, keep, fresh)
        except sqlite3.DatabaseError as e:
            raise FbrecError("%s: %s" % (path, e))
        files.sync_path(temp)
        _make_way(path, report)
        files.rename_into_place(temp, path)
    except BaseException:
        files.remove_quietly(temp)
        raise
    return path


def _fill(temp, stored, keep, fresh):
    # As a URI, so that the stored catalogue can be attached read-only by its descriptor.
    connection = sqlite3.connect("file:" + _quote(temp), uri=True) if _URI else \
        sqlite3.connect(temp)
    try:
        connection.execute("PRAGMA journal_mode = OFF")  # a temporary file: whole or gone
        connection.execute("PRAGMA synchronous = OFF")
        connection.execute("PRAGMA user_version = %d" % FORMAT)
        for statement in SCHEMA:
            connection.execute(statement)
        kept = set(keep) - set(fresh) if stored is not None else set()
        if kept:
            _attach(connection, stored)
        # By name, each recording's rows by time: the ids are the order of every search.
        for name in sorted(kept | set(fresh)):
            if name in kept:
                _copy(connection, name)
                continue
            text, start_utc, duration, rows = fresh[name]
            connection.execute("INSERT INTO recordings VALUES (?, ?, ?, ?)",
                               (name, text, start_utc, float(duration)))
            connection.executemany(
                "INSERT INTO lines (recording, start, end, x, y, w, h, text, words) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ((name, float(r.start), float(r.end)) + tuple(r.rect) +
                 (r.text, json.dumps(r.words, separators=(",", ":")))
                 for r in sorted(rows, key=lambda r: (r.start, r.rect[1], r.rect[0]))))
        connection.commit()
        if kept:
            connection.execute("DETACH DATABASE old")
        connection.execute("INSERT INTO lines_fts (lines_fts) VALUES ('rebuild')")
        connection.commit()
    finally:
        connection.close()


def _attach(connection, stored):
    connection.execute("ATTACH DATABASE ? AS old", (
        "file:%s?mode=ro&immutable=1" % _quote(stored.fd_path) if _URI else stored.fd_path,))


def _copy(connection, name):
    """Copies a kept recording's entry and lines out of the stored catalogue (attached as old),
    checked for their types on the way."""
    connection.execute("INSERT INTO recordings SELECT * FROM old.recordings WHERE name = ?",
                       (name,))
    connection.execute(
        "INSERT INTO lines (recording, start, end, x, y, w, h, text, words) "
        "SELECT recording, start, end, x, y, w, h, text, words FROM old.lines "
        "WHERE recording = ? AND typeof(start) = 'real' AND "
        "typeof(end) = 'real' AND typeof(x) = 'integer' AND typeof(y) = 'integer' AND "
        "typeof(w) = 'integer' AND typeof(h) = 'integer' AND typeof(text) = 'text' AND "
        "typeof(words) = 'text' ORDER BY start, y, x, id", (name,))
