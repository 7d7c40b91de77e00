"""fbrec index --text and fbrec search on a real session: words typed into an xterm on Xvfb
at known times, cleared and scrolled away, found at moments they were on the screen and never
outside them; the catalogue file treated as hostile."""

import datetime
import json
import os
import shutil
import subprocess
import sys

import pytest

from fbrec import files, layout
from tool import environment, fbrec
from xscreen import typed_recording

pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None or
                                shutil.which("xdotool") is None,
                                reason="needs Debian's tesseract-ocr and xdotool")

CATALOGUE = ".fbrec-text.sqlite"
# The recorder grabs the screen 10 times a second: a change is on record up to a frame and its
# encoding after it was drawn.
LATE = 0.5
LOOP = "for i in 1 2 3 4 5 6 7 8 9; do echo harbour $i; sleep 0.4; done"


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """ROOT holding the recording "typed", indexed, and each word's span on the screen, wall
    clock: marmalade until cleared, zeppelin until scrolled away, harbour to the end."""
    root = tmp_path_factory.mktemp("root")
    # --text: read as it goes, into the recording's own catalogue (see the test of it).
    marmalade, cleared, zeppelin, loop = typed_recording(root / "typed", [
        ("echo marmalade", 1.5), ("clear", 1.5), ("echo zeppelin", 1.5),
        (LOOP, 9 * 0.4 + 2)], record=["--text"])
    fbrec("index", "--text", root, check=0, timeout=300)
    spans = {"marmalade": (marmalade[0], cleared[1] + LATE),
             "zeppelin": (zeppelin[0], loop[1] + 9 * 0.4 + LATE),
             "harbour": (loop[0], float("inf"))}
    return root, spans


def search(*args, check=None):
    done = fbrec("search", *args, check=check)
    return done, [json.loads(line) for line in done.stdout.splitlines() if "--json" in args]


def _wall(utc):
    moment = datetime.datetime.strptime(utc, "%Y-%m-%dT%H:%M:%S.%fZ")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


@pytest.mark.parametrize("word", ["marmalade", "zeppelin", "harbour"])
def test_each_word_is_found_only_while_it_was_on_the_screen(session, word):
    root, spans = session
    _, hits = search(word, root, "--json", check=0)
    first, last = spans[word]
    for hit in hits:
        assert hit["recording"] == "typed" and word in hit["text"].lower(), hit
        # UTC and the session clock are one time; the ms of the UTC text are rounded.
        assert first - 0.01 <= _wall(hit["utc"]) <= last + 0.01, (hit, spans[word])
        assert hit["link"] == "http://127.0.0.1:8080/play/typed?t=%.3f" % hit["seconds"]


def test_a_scroll_carries_the_lines_it_moves(session):
    # zeppelin scrolls up a line every 0.4 s, never still for the time a read waits for: it is
    # found higher up as it goes, moved rather than read again.
    root, _ = session
    _, hits = search("zeppelin", root, "--json", check=0)
    heights = [hit["rect"][1] for hit in sorted(hits, key=lambda hit: hit["seconds"])
               if hit["text"] == "zeppelin"]
    assert len(set(heights)) >= 2 and heights == sorted(heights, reverse=True), hits


@pytest.mark.parametrize("query, found", [
    ('"echo marmalade"', True),     # a phrase
    ("zeppel*", True),              # a prefix
    ("marmalade AND zeppelin", False),  # never on one line
    ("marmalade OR zeppelin", True),
    ("gooseberry", False),          # never on the screen
])
def test_queries_as_fts5_gives_them_and_the_exit_status_as_grep(session, query, found):
    root, _ = session
    done, hits = search(query, root, "--json", check=0 if found else 1)
    assert bool(hits) == found and done.stderr == ""
    plain = fbrec("search", query, root, check=0 if found else 1)
    assert len(plain.stdout.splitlines()) == len(hits)


@pytest.mark.parametrize("query", ['"unclosed', "AND", "marmalade NEAR("])
def test_a_malformed_query_is_a_usage_error_in_one_line(session, query):
    root, _ = session
    done = fbrec("search", query, root, check=2)
    assert done.stdout == "" and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith("fbrec search: query ")


def _copy(session, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(session[0], root, symlinks=True)
    return root


def _hits(word, root, name):
    """(seconds, text) of each hit in recording `name`."""
    return sorted((hit["seconds"], hit["text"]) for hit in search(word, root, "--json")[1]
                  if hit["recording"] == name)


def _indexed(root, read, kept, *options):
    summary = json.loads(fbrec("index", "--text", root, "--json", *options, check=0,
                               timeout=300).stdout)
    assert (summary["read"], summary["kept"]) == (read, kept)


def test_a_changed_recording_is_read_again_and_the_others_kept(session, tmp_path):
    root = _copy(session, tmp_path)
    shutil.copytree(root / "typed", root / "second")
    _indexed(root, 1, 1)
    os.remove(root / CATALOGUE)
    _indexed(root, 2, 0, "--workers", 2)
    # Two copies read at once, each in a process of its own, read alike.
    assert _hits("zeppelin", root, "second") == _hits("zeppelin", root, "typed") != []
    # Cut short by its last file, as a writer with --keep would leave it.
    second = str(root / "second")
    first, count, seconds = layout.unpack_head((root / "second" / "head").read_bytes())
    os.remove(layout.data_path(second, first + count - 1))
    files.write_atomic(layout.head_path(second), layout.pack_head(first, count - 1, seconds))
    done, _ = search("harbour", root, check=0)
    assert done.stderr == ("second: changed since the text was read; "
                           "fbrec index --text %s reads it\n" % root)
    _indexed(root, 1, 1)
    _indexed(root, 0, 2)


def _link_elsewhere(path, tmp_path):
    target = tmp_path / "elsewhere.sqlite"
    shutil.copy(path, target)  # a good catalogue: the link still must not be followed
    os.rename(path, tmp_path / "kept")
    os.symlink(target, path)
    return target


def _truncated(path, tmp_path):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size // 2)


def _tampered_schema(path, tmp_path):
    import sqlite3
    connection = sqlite3.connect(str(path))
    connection.execute("CREATE TABLE extra (x)")
    connection.commit()
    connection.close()


def _fifo(path, tmp_path):
    os.remove(path)
    os.mkfifo(path)


def _garbage(path, tmp_path):
    path.write_bytes(os.urandom(5000))


HOSTILE = {
    "link": (_link_elsewhere, "a symbolic link, not a regular file"),
    "fifo": (_fifo, "a pipe (FIFO), not a regular file"),
    "garbage": (_garbage, "not a usable SQLite file"),
    "truncated": (_truncated, "not a usable SQLite file"),
    "other tables": (_tampered_schema, "not the text catalogue's tables"),
}


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_a_hostile_catalogue_is_reported_in_one_line_and_rebuilt(session, tmp_path, kind):
    root = _copy(session, tmp_path)
    path = root / CATALOGUE
    spoil, said = HOSTILE[kind]
    target = spoil(path, tmp_path)
    before = target.read_bytes() if target else None
    done = fbrec("search", "harbour", root, check=2, timeout=20)
    lines = done.stderr.splitlines()
    assert said in lines[0] and all(CATALOGUE in line or root.name in line for line in lines), lines
    assert done.stdout == ""
    indexed = fbrec("index", "--text", root, check=0, timeout=300)
    assert said in indexed.stderr and "rebuilt" in indexed.stderr
    assert os.path.isfile(path) and not os.path.islink(path)
    if target:
        assert target.read_bytes() == before  # what the link led to is untouched
    search("harbour", root, check=0)


def test_a_row_of_the_wrong_types_is_passed_over(session, tmp_path):
    import sqlite3
    root = _copy(session, tmp_path)
    connection = sqlite3.connect(str(root / CATALOGUE))
    spoilt = connection.execute("UPDATE lines SET start = 'soon' WHERE text LIKE '%harbour 1'")
    assert spoilt.rowcount
    connection.commit()
    connection.close()
    done, hits = search("harbour", root, "--json", check=0)
    assert hits and not any(hit["text"].endswith("harbour 1") for hit in hits)
    assert "passed over %d damaged rows" % spoilt.rowcount in done.stderr


def test_without_tesseract_the_index_says_which_package_in_one_line(session, tmp_path):
    root = _copy(session, tmp_path)
    os.remove(root / "typed" / CATALOGUE)  # as record --text read it: nothing left to read
    shutil.copytree(root / "typed", root / "second")
    os.remove(root / CATALOGUE)
    env = dict(environment(), PATH=str(tmp_path / "nothing"))
    done = subprocess.run([shutil.which("python3") or "python3", "-m", "fbrec", "index", "--text",
                           str(root)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stderr == (
        "fbrec index: tesseract: not found; the text index needs Debian's package "
        "tesseract-ocr (and tesseract-ocr-eng)\n")


def _lines(catalogue):
    import sqlite3
    connection = sqlite3.connect(str(catalogue))
    try:
        return connection.execute("SELECT start, end, x, y, w, h, text, words FROM lines "
                                  "WHERE recording = 'typed' ORDER BY id").fetchall()
    finally:
        connection.close()


def test_record_text_reads_as_it_goes_what_the_index_reads_after(session, tmp_path):
    # The session was recorded with --text: its own catalogue, read while it grew, holds the
    # rows that reading the whole recording afterwards gives, no update lost or taken twice,
    # and is stamped with the closed recording, so that indexing it reads nothing again.
    root = _copy(session, tmp_path)
    recording = root / "typed"
    assert _lines(recording / CATALOGUE) == _lines(root / CATALOGUE) != []
    summary = json.loads(fbrec("index", "--text", recording, "--json", check=0).stdout)
    assert (summary["read"], summary["kept"]) == (0, 1)
    assert search("marmalade", recording, check=0)[0].stderr == ""
    # A folder's catalogue takes it from there rather than reading it again.
    before = _lines(root / CATALOGUE)
    os.remove(root / CATALOGUE)
    summary = json.loads(fbrec("index", "--text", root, "--json", check=0).stdout)
    assert (summary["read"], summary["taken"]) == (1, 1) and _lines(root / CATALOGUE) == before


@pytest.mark.parametrize("args, said", [
    (["--keep", "60"], "--text: not with --keep"),
])
def test_record_text_refuses_what_it_cannot_follow(tmp_path, args, said):
    done = fbrec("record", "synthetic", tmp_path / "rec", "--seconds", 1, "--text", *args,
                 check=2)
    assert said in done.stderr and not (tmp_path / "rec").exists()


def test_record_text_without_tesseract_says_which_package_before_recording(tmp_path):
    env = dict(environment(), PATH=str(tmp_path / "nothing"))
    done = subprocess.run([sys.executable, "-m", "fbrec", "record", "synthetic",
                           str(tmp_path / "rec"), "--seconds", "1", "--text"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "tesseract-ocr" in done.stderr
    assert len(done.stderr.splitlines()) == 1 and not (tmp_path / "rec").exists()


@pytest.mark.parametrize("kind", ["link", "garbage", "other tables"])
def test_a_hostile_catalogue_of_a_recording_is_read_past_not_taken(session, tmp_path, kind):
    root = _copy(session, tmp_path)
    os.remove(root / CATALOGUE)
    spoil, said = HOSTILE[kind]
    target = spoil(root / "typed" / CATALOGUE, tmp_path)
    before = target.read_bytes() if target else None
    done = fbrec("index", "--text", root, "--json", check=0, timeout=300)
    assert said in done.stderr
    summary = json.loads(done.stdout)
    assert (summary["read"], summary["taken"]) == (1, 0)
    if target:
        assert target.read_bytes() == before
    search("harbour", root, check=0)


def test_the_catalogue_written_while_recording_holds_what_was_read_until_then(session, tmp_path):
    from fbrec.cli import textfollow
    root = _copy(session, tmp_path)
    recording = root / "typed"
    os.remove(recording / CATALOGUE)
    follower = textfollow.Follower(str(recording))
    assert follower.step()
    # Mid-way (the last lines not read yet): what was read is searched as any catalogue,
    # and is what the close keeps of it.
    end = follower.timeline.duration
    mid = follower.rows(end)
    follower.write(mid)
    done, hits = search("zeppelin", recording, "--json", check=0)
    assert hits and done.stderr == ""
    rows = follower.close()
    assert len(rows) > len(mid)
    assert set((r.start, r.rect, r.text) for r in mid) <= set((r.start, r.rect, r.text)
                                                             for r in rows)
    assert [(r.start, r.rect, r.text) for r in rows] == \
        [(start, tuple(rect), text) for start, _, *rect, text, _ in _lines(root / CATALOGUE)]


@pytest.mark.parametrize("limit", [0, 1, 1000])
def test_limit_prints_the_first_hits_and_counts_the_rest(session, limit):
    root, _ = session
    _, every = search("harbour", root, "--json", check=0)
    done, hits = search("harbour", root, "--json", "--limit", limit, check=0)
    assert hits == every[:limit]
    if limit < len(every):
        assert done.stderr == "the first %d of %d hits; a larger --limit shows more\n" % (
            limit, len(every))
    else:
        assert done.stderr == ""
