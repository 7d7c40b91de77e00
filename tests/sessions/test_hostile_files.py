"""The library against hostile recordings (Python 2.7 and 3): every reader, the report, the
index and the pictures meet each class of hostile.RECORDINGS in a child process bounded in
time and measured in memory; only FbrecError may come out, nothing outside the recording
changes, and where the data files are sound the pictures are the sound recording's."""

from __future__ import absolute_import, division

import hashlib
import json
import os
import stat

import pytest

import hostile
import sessionkit
from fbrec import files, keyframes, layout, marks
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer
from fbrec.summary import inspect
from fbrec.timeline import Timeline

W, H = 199, 121
# Peak memory a child may take above the test process's own: a data file is read whole only
# up to its cap (16 MiB and a block), a keyframe inflates only up to its frame's records.
# Under the sanitizers freed memory waits in AddressSanitizer's quarantine (up to 256 MiB).
CHILD_GROWTH_KIB = (512 if os.environ.get("FBEXT_SANITIZED") else 64) * 1024
CHILD_SECONDS = 20


@pytest.fixture(scope="module")
def base(tmpdir_factory):
    """A sound recording with its index, and the hashes of its pictures."""
    rec = str(tmpdir_factory.mktemp("base").join("rec"))
    reader = sessionkit.write_recording(rec, W, H, sessionkit.text_frames(W, H, 8))
    marks.add_marker(reader, 0.0, "start")
    keyframes.open_index(rec, seconds=1.0)
    return rec, _pictures(rec)


def _pictures(rec, report=None):
    """sha256 of the frames after the middle and the last file, through the index."""
    timeline = Timeline(rec, report=report)
    reader = timeline.reader
    got = []
    for number in (reader.first + reader.count // 2, reader.first + reader.count - 1):
        timeline.seek(number)
        got.append(hashlib.sha256(timeline.read(number).rgba).hexdigest())
    return got


def _markers(rec):
    found = marks.read_markers(Reader(rec))
    return [text for _, text in found.markers], found.problem is not None


def _library_pass(rec):
    """What each library verb makes of rec: its result, or the FbrecError's text."""
    reports = []
    jobs = [("reader", lambda: Reader(rec).count),
            ("inspect", lambda: inspect(rec)["present"]),
            ("index", lambda: len(keyframes.open_index(rec, report=reports.append).keyframes)),
            ("verify", lambda: len(keyframes.open_index(rec, verify=True,
                                                       report=reports.append).keyframes)),
            ("pictures", lambda: _pictures(rec, reports.append)),
            ("markers", lambda: _markers(rec))]
    results = {}
    for name, job in jobs:
        try:
            results[name] = job()
        except FbrecError as e:
            results[name] = "FbrecError: %s" % e
    results["reports"] = [str(r) for r in reports]
    return results


@pytest.mark.parametrize("name", sorted(hostile.RECORDINGS))
def test_a_hostile_recording_gives_only_fbrec_errors_and_leaves_the_rest(tmpdir, base, name):
    rec_base, want = base
    root = str(tmpdir)
    rec, outside = os.path.join(root, "rec"), os.path.join(root, "outside")
    hostile.copy_recording(rec_base, rec)
    hostile.decoys(outside)
    hostile.RECORDINGS[name](rec, outside)
    before = hostile.tree(root, skip=[os.path.join("rec", keyframes.INDEX_DIR)])
    results, growth_kib = hostile.run_in_child(lambda: _library_pass(rec), CHILD_SECONDS)
    assert isinstance(results, dict), results  # no hang, no exception but FbrecError
    assert growth_kib < CHILD_GROWTH_KIB, (growth_kib, results)
    assert hostile.tree(root, skip=[os.path.join("rec", keyframes.INDEX_DIR)]) == before
    count = Reader(rec_base).count
    if name in hostile.DATA_SOUND:
        assert results["pictures"] == want, results
        assert results["reader"] == results["inspect"] == count
        spoilt = name in hostile.MARKS_SPOILT
        assert results["markers"] == [[] if spoilt else ["start"], spoilt], results
    elif name in hostile.HEAD_UNUSABLE:
        head = layout.head_path(rec)
        assert all(results[verb].startswith("FbrecError: %s: a " % head)
                   for verb in ("reader", "inspect", "index", "verify", "pictures")), results
    else:
        assert results["reader"] == count and results["inspect"] == count - 1, results
        passed = [r for r in results["reports"] if r.startswith("passed over")]
        assert len(set(passed)) == 1, results["reports"]


def test_head_claims_are_taken_only_as_far_as_files_exist(tmpdir, base):
    rec = str(tmpdir.join("rec"))
    hostile.copy_recording(base[0], rec)
    count = Reader(rec).count
    cases = [
        (layout.pack_head(0, 0xFFFFFFFF, 7), count,
         "claims 4294967295 files from 0.out, %d present; taking %d files, to the last present"
         % (count, count)),
        (layout.pack_head(0, 0, 0), count, "states no recording time for the %d files" % count),
        (b"", count, "empty head file; the %d data files present" % count),
        (layout.pack_head(3, 5, 1), count - 3, None),  # a rolling window's head: files follow on
    ]
    for head, taken, message in cases:
        with open(layout.head_path(rec), "wb") as f:
            f.write(head)
        reader = Reader(rec)
        assert reader.count == taken, head
        if message is None:
            assert reader.problems == []
        else:
            assert [message in p for p in reader.problems] == [True], reader.problems
        assert reader.seconds >= 1
    # Beyond a run of more than MAX_MISSING_RUN missing files lies no part of the recording.
    os.rename(layout.data_path(rec, count - 1), layout.data_path(rec, count + 5000))
    with open(layout.head_path(rec), "wb") as f:
        f.write(layout.pack_head(0, 0xFFFFFFFF, 7))
    reader = Reader(rec)
    assert reader.count == count - 1
    assert "before a run of more than 1024 missing" in reader.problems[0]


def _mutations(w, h):
    """(what, change(manifest) or None, change(index folder) or None): damage that must make
    the stored index count as absent (or its keyframe as unusable) and be rebuilt."""
    # Rows changed are the last keyframe's, the one every seek to the end restores.
    def row(key, value):
        def change(m):
            m["keyframes"][-1][key] = value
        return change

    def top(key, value):
        def change(m):
            m[key] = value
        return change

    def drop(key):
        def change(m):
            del m["keyframes"][-1][key]
        return change

    def write(name, data):
        def change(folder):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return change

    def truncate(size):
        def change(folder):
            with open(os.path.join(folder, "manifest"), "r+b") as f:
                f.truncate(size)
        return change
    return [
        ("old format", top("format", 1), None),
        ("format true", top("format", True), None),
        ("no interval", lambda m: m.pop("interval"), None),
        ("interval text", top("interval", "3"), None),
        ("interval 0", top("interval", 0), None),
        ("interval huge", top("interval", 2 ** 70), None),
        ("interval float", top("interval", 1.5), None),
        ("head not hex", top("head", "zz" * 12), None),
        ("head a number", top("head", 5), None),
        ("keyframes a dict", top("keyframes", {}), None),
        ("extra key", top("more", 1), None),
        ("number negative", row("number", -1), None),
        ("number huge", row("number", 10 ** 12), None),
        ("number text", row("number", "7"), None),
        ("numbers out of order", lambda m: m["keyframes"].reverse(), None),
        ("size huge", row("size", [1 << 40, 5]), None),
        ("size text", row("size", "%dx%d" % (w, h)), None),
        ("size of another frame", row("size", [w + 16, h]), None),
        ("carry short", row("carry", "00"), None),
        ("carry a number", row("carry", 7), None),
        ("pending impossible", row("pending", [516, 0]), None),
        ("pending nulls", row("pending", [None, None]), None),
        ("previous text", row("previous", "x"), None),
        ("padding negative", row("padding", -5), None),
        ("bogus float", row("bogus", 1e300), None),
        ("checksum wrong", row("sha256", "0" * 64), None),
        ("bytes huge", row("bytes", 1 << 50), None),
        ("carry missing", drop("carry"), None),
        ("row not a dict", lambda m: m["keyframes"].append(None), None),
        ("not json", None, write("manifest", b"{")),
        ("not ascii", None, write("manifest", b"\xff\xfe")),
        ("nested deep", None, write("manifest", b"[" * 200000)),
        ("manifest past its cap", None, truncate(keyframes.MANIFEST_CAP_BYTES + 1)),
        ("files torn", None, write("files", b"1234567")),
        ("files too long", None, write("files", b"\0" * 24 * 10000)),
        ("keyframe file short", None, lambda folder: _cut_first_keyframe(folder)),
        ("keyframe file missing", None, lambda folder: os.remove(
            os.path.join(folder, sorted(n for n in os.listdir(folder) if n.endswith(".kf"))[-1]))),
        ("manifest a fifo", None, lambda folder: _fifo(os.path.join(folder, "manifest"))),
    ]


def _cut_first_keyframe(folder):
    name = sorted(n for n in os.listdir(folder) if n.endswith(".kf"))[0]
    with open(os.path.join(folder, name), "r+b") as f:
        f.truncate(10)


def _fifo(path):
    os.remove(path)
    os.mkfifo(path)


def test_a_tampered_index_is_reported_once_and_rebuilt_from_the_data_files(tmpdir, base):
    rec_base, want = base
    folder_base = os.path.join(rec_base, keyframes.INDEX_DIR)
    with open(os.path.join(folder_base, "manifest"), "rb") as f:
        manifest = json.loads(f.read().decode("ascii"))
    for what, change_manifest, change_folder in _mutations(W, H):
        rec = str(tmpdir.join(what.replace(" ", "-")))
        hostile.copy_recording(rec_base, rec)
        folder = os.path.join(rec, keyframes.INDEX_DIR)
        if change_manifest is not None:
            spoilt = json.loads(json.dumps(manifest))
            change_manifest(spoilt)
            hostile.write_manifest(rec, spoilt)
        else:
            change_folder(folder)
        reports = []
        assert _pictures(rec, reports.append) == want, what
        unusable = [r for r in reports if "unusable" in r]
        assert len(unusable) == 1, (what, reports)
        assert not any(isinstance(r, type(u"")) and r.startswith("passed over") for r in reports)
        again = []
        assert _pictures(rec, again.append) == want, what
        assert again == [], (what, again)  # the index was rebuilt and saved sound


def test_a_zlib_bomb_keyframe_is_inflated_no_further_than_a_frame(tmpdir, base):
    # 6 MB that inflate to 5.6 GiB, within the size a keyframe of 1920x1600 may take.
    blob = hostile.bomb(360 << 24)
    rec = str(tmpdir.join("rec"))
    hostile.copy_recording(base[0], rec)
    index = keyframes.open_index(rec)
    keyframe = dict(index.keyframes[0], size=[1920, 1600], bytes=len(blob),
                    sha256=hashlib.sha256(blob).hexdigest())
    assert len(blob) <= keyframes.compressed_cap(1920, 1600)
    with open(os.path.join(index.folder, "%d.kf" % keyframe["number"]), "wb") as f:
        f.write(blob)

    def inflate():
        try:
            index.records(keyframe)
        except FbrecError as e:
            return str(e)
    result, growth_kib = hostile.run_in_child(inflate, CHILD_SECONDS)
    assert result == "inflates past the 6192000 bytes a frame's records can take"
    assert growth_kib < CHILD_GROWTH_KIB


def test_the_file_layer_opens_only_regular_files_and_never_through_a_link(tmpdir):
    root = str(tmpdir)
    outside = os.path.join(root, "outside")
    hostile.decoys(outside)
    victim = os.path.join(outside, "victim.txt")
    os.symlink(victim, os.path.join(root, "link"))
    os.mkfifo(os.path.join(root, "fifo"))
    with open(os.path.join(root, "big"), "wb") as f:
        f.truncate(1 << 30)
    for name, reason in [("link", "a symbolic link, not a regular file"),
                         ("fifo", "a pipe (FIFO), not a regular file"),
                         ("outside", "a directory, not a regular file"),
                         ("none", "missing"),
                         ("big", "1073741824 bytes, more than the 4096 that such a file can hold")]:
        with pytest.raises(files.UnreadableFile) as error:
            files.read_whole(os.path.join(root, name), 4096)
        assert error.value.reason == reason
    before = hostile.tree(root)
    # Planted under the names a writer once used: never followed, never removed.
    for name in (".tmp-out.bin", ".tmp-out.png"):
        os.symlink(victim, os.path.join(root, name))
    files.write_atomic(os.path.join(root, "out.bin"), b"data")
    with files.Replacing(os.path.join(root, "out.png")) as temp:
        with open(temp, "wb") as f:
            f.write(b"picture")
    for name in ("link", "fifo", "outside"):
        with pytest.raises(FbrecError) as error:
            files.write_atomic(os.path.join(root, name), b"x")
        assert "only a regular file is ever replaced" in str(error.value)
    after = hostile.tree(root)
    for name in ("out.bin", "out.png", ".tmp-out.bin", ".tmp-out.png"):
        after.pop(name)
    assert after == before
    # Nothing of the writers' own is left behind: the only temporaries are those planted.
    assert sorted(n for n in os.listdir(root) if n.startswith(files.TEMP_PREFIX)) == [
        ".tmp-out.bin", ".tmp-out.png"]


def test_a_writer_refuses_what_it_did_not_make(tmpdir):
    root = str(tmpdir)
    outside = os.path.join(root, "outside")
    hostile.decoys(outside)
    cases = [
        ("lock", lambda rec: os.mkfifo(os.path.join(rec, "lock")),
         "lock: a pipe (FIFO), not a lock file"),
        ("link lock", lambda rec: os.symlink(os.path.join(outside, "victim.txt"),
                                             os.path.join(rec, "lock")),
         "lock: a symbolic link, not a lock file"),
        ("head", lambda rec: os.mkfifo(os.path.join(rec, "head")),
         "head: a pipe (FIFO); only a regular file is ever replaced"),
        # Named like a data file but not as a writer names one: not the writer's to remove.
        ("padded name", lambda rec: open(os.path.join(rec, "007.out"), "wb").close(),
         "not empty and not a recording (holds 007.out)"),
        ("link", lambda rec: (os.rmdir(rec), os.symlink(outside, rec)),
         "link: a symbolic link; not recorded into, --force or not"),
    ]
    before = hostile.tree(outside)
    for what, spoil, message in cases:
        rec = os.path.join(root, what.replace(" ", "-"))
        os.mkdir(rec)
        spoil(rec)
        with pytest.raises(FbrecError) as error:
            Writer(rec, W, H)
        assert str(error.value).endswith(message), str(error.value)
    # Replacing a recording removes its files and its index, and refuses what no writer made;
    # a link under an index name in the index's own folder loses its name only.
    rec = os.path.join(root, "old")
    sessionkit.write_recording(rec, W, H, sessionkit.text_frames(W, H, 2))
    keyframes.open_index(rec, seconds=1.0)
    # A keyframe's name that the index does not hold (its interval follows the recorded clock).
    os.symlink(os.path.join(outside, "victim.txt"),
               os.path.join(rec, keyframes.INDEX_DIR, "99999.kf"))
    for name, what in (("notes.txt", "holds notes.txt, which no index writes; not removed"),
                       ("0.out", "0.out: a symbolic link, not a recording's file; not removed")):
        os.symlink(os.path.join(outside, "victim.txt"), os.path.join(rec, "in-the-way"))
        target = os.path.join(rec, keyframes.INDEX_DIR, name) if name == "notes.txt" \
            else os.path.join(rec, name)
        if os.path.lexists(target):
            os.remove(target)
        os.rename(os.path.join(rec, "in-the-way"), target)
        with pytest.raises(FbrecError) as error:
            Writer(rec, W, H, replace=True)
        assert what in str(error.value)
        os.remove(target)
    Writer(rec, W, H, replace=True).close()
    assert sorted(os.listdir(rec)) == ["digests", "head", "lock", "times"]
    assert stat.S_ISREG(os.lstat(os.path.join(outside, "victim.txt")).st_mode)
    assert hostile.tree(outside) == before
    with pytest.raises(FbrecError) as error:
        Writer(os.path.join(root, "big"), W, H).append(b"\0" * (layout.MAX_CHUNK_BYTES + 1024))
    assert "a recording holds chunks of at most" in str(error.value)


def test_a_port_of_other_digits_is_refused_as_malformed():
    from fbrec.live import parse_tcp_url
    # A superscript two is a digit to str.isdigit() and no number to int().
    for url in (u"tcp://127.0.0.1:\u00b2", u"tcp://127.0.0.1:\u0663\u0663", "tcp://h:1 ",
                "tcp://h:+1"):
        with pytest.raises(FbrecError) as error:
            parse_tcp_url(url)
        # The message itself: on 2.7 str() of a unicode message that is not ASCII fails.
        assert "not of the form tcp://host:port" in error.value.args[0]
    assert parse_tcp_url("tcp://127.0.0.1:65535") == ("127.0.0.1", 65535)
