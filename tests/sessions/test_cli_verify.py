"""fbrec verify and the digests: every kind of tampering named, untouched recordings verified
(after --keep, markers put later, cut and cat too), a killed writer's recording "not closed",
hostile digests files refused as every other file, and signatures by one key only."""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import zlib

import pytest

import sessionkit
from fbrec import cut, digests, layout, marks, records
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer
from fbrec.stream import Encoder
from frames import FakeClock
from tool import STARTED, environment, fbrec, info, start_fbrec, wait_for_first_file

W, H = 96, 64
VERIFIED, FAILED, MISMATCH, OPEN = 0, 1, 3, 4


def verify(rec, *args, check=None):
    done = fbrec("verify", rec, "--json", *args, check=check)
    return done.returncode, json.loads(done.stdout)


def write(directory, steps, marker_at=None, **options):
    """A recording of `steps` updates, one file each 0.1 s apart, a marker put at file
    marker_at while the writer records, and closed."""
    clock = FakeClock()
    encoder = Encoder(W, H)
    writer = Writer(directory, W, H, clock=clock, **options)
    try:
        for i, frame in enumerate(sessionkit.text_frames(W, H, steps)):
            writer.append(encoder.update(frame))
            clock.now += 0.1
            if i == marker_at:
                writer.sync()
                marks.add_marker(Reader(directory), 0.1, "start")
    finally:
        writer.close()


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    """40 files and a marker put while recording, closed."""
    directory = tmp_path_factory.mktemp("verify") / "rec"
    write(str(directory), 39, marker_at=20)
    return directory


@pytest.fixture
def copy(rec, tmp_path):
    return sessionkit.copied(rec, tmp_path)


def count(rec):
    return Reader(str(rec)).count


def flip(path, offset):
    path.write_bytes(flipped(path.read_bytes(), offset))


def flipped(data, offset):
    data = bytearray(data)
    data[offset] ^= 0x40
    return bytes(data)


def recheck(data, start, stop):
    """data with the CRC-32 after data[start:stop] made again: a tamperer who knows the layout."""
    return data[:stop] + struct.pack("<I", zlib.crc32(data[start:stop]) & 0xFFFFFFFF) + \
        data[stop + 4:]


def retime(rec):
    # File 3's time record, 1 us later, its check made again.
    path = rec / layout.TIMES_NAME
    data = path.read_bytes()
    at = next(at for at in range(24, len(data), 20)
              if struct.unpack_from("<IH", data, at) in ((3, 0), (3, 1), (3, 4), (3, 5)))
    number, flags, kind, micros = struct.unpack_from("<IHHq", data, at)
    data = data[:at] + struct.pack("<IHHq", number, flags, kind, micros + 1) + data[at + 16:]
    path.write_bytes(recheck(data, at, at + 16))


def reword_marker(rec):
    # The marker's text changed, its own check made again: only the seal tells.
    path = rec / layout.MARKS_NAME
    data = path.read_bytes()
    length = struct.unpack_from("<H", data, 16)[0]
    data = data.replace(b"start", b"stark")
    path.write_bytes(recheck(data, 16, 16 + 4 + length))


def drop_marker(rec):
    # The marker and its seal taken out: the close record counted it.
    path = rec / layout.MARKS_NAME
    path.write_bytes(path.read_bytes()[:16])


def swap(rec, a, b):
    pa, pb = rec / layout.data_name(a), rec / layout.data_name(b)
    da, db = pa.read_bytes(), pb.read_bytes()
    pa.write_bytes(db)
    pb.write_bytes(da)


def add_file(rec):
    n = count(rec)
    shutil.copy(str(rec / layout.data_name(n - 1)), str(rec / layout.data_name(n)))


def cut_tail(rec, close_too):
    """The last two files taken away and the head made to fit; close_too: and the digests'
    close record with them, as a killed writer would have left it."""
    n = count(rec)
    for number in (n - 1, n - 2):
        os.remove(str(rec / layout.data_name(number)))
    head = rec / layout.HEAD_NAME
    first, listed, seconds = layout.unpack_head(head.read_bytes())
    head.write_bytes(layout.pack_head(first, listed - 2, seconds))
    if close_too:
        path = rec / layout.DIGESTS_NAME
        data = path.read_bytes()
        ends = [offset for offset, _, _ in records.Walk(data, digests.MAGIC, 0, "digests")]
        # The close record and the two file records before it.
        path.write_bytes(data[:ends[-3]])


def rechain(rec):
    # A file record's chain value changed, its check made again: the side file itself altered.
    path = rec / layout.DIGESTS_NAME
    data = path.read_bytes()
    walk = list(records.Walk(data, digests.MAGIC, 0, "digests"))
    offset, kind, body = walk[5]
    assert kind == digests.KIND_FILE
    start = offset + 4 + len(body) - 1
    data = data[:start] + bytes([data[start] ^ 1]) + data[start + 1:]
    path.write_bytes(recheck(data, offset, offset + 4 + len(body)))


@pytest.mark.parametrize("tamper, status, first", [
    # A byte of a stored (compressed) file, and one of the stream it holds, stored back whole.
    (lambda rec: flip(rec / "3.out", 200), MISMATCH, ("3.out", "compressed data file")),
    (lambda rec: sessionkit.rewrite_data(str(rec / "3.out"), lambda d: flipped(d, 200)),
     MISMATCH, ("3.out", "does not match its digest")),
    (lambda rec: flip(rec / "0.out", 2), MISMATCH, ("0.out", "does not match its digest")),
    (retime, MISMATCH, ("times", "the time of 3.out does not match its digest")),
    (lambda rec: flip(rec / "times", 30), MISMATCH, ("times", "no time for 0.out")),
    (lambda rec: flip(rec / "head", 8), MISMATCH, ("head", "does not match the close record")),
    (reword_marker, MISMATCH, ("marks (byte 16)", "the records to here are not those the close")),
    (lambda rec: flip(rec / "marks", 24), MISMATCH, ("marks", "damaged record at byte 16")),
    (drop_marker, MISMATCH, ("marks", "holds 0 records, the close record covers 1")),
    (lambda rec: os.remove(str(rec / "5.out")), MISMATCH, ("5.out", "missing")),
    (lambda rec: swap(rec, 2, 4), MISMATCH, ("2.out", "does not match its digest")),
    (add_file, MISMATCH, ("40.out", "not covered by the digests (added?)")),
    (lambda rec: cut_tail(rec, close_too=False), MISMATCH, ("38.out", "missing")),
    (rechain, MISMATCH, (None, "does not chain on from the one before")),
    (lambda rec: cut_tail(rec, close_too=True), OPEN, None),
    (lambda rec: os.remove(str(rec / "digests")), FAILED, None),
])
def test_verify_names_each_tampering(copy, tamper, status, first):
    assert verify(copy, check=VERIFIED)[1]["status"] == "verified"
    tamper(copy)
    code, report = verify(copy)
    assert code == status, report
    if first is not None:
        name, text = first
        got = report["problems"][0]
        assert (name is None or got["file"] == name) and text in got["problem"], report
    # info tells it too, and fails for a mismatch only.
    shown = info(copy, check=3 if status == MISMATCH else 0)
    assert shown["digests"]["status"] == report["status"]


def test_the_tail_cut_with_its_close_record_reads_as_not_closed(copy):
    cut_tail(copy, close_too=True)
    done = fbrec("verify", copy, check=OPEN)
    assert "%d files match; NOT CLOSED (its writer stopped before closing it, or its tail was " \
        "taken away)" % (count(copy)) in done.stdout


def test_a_recording_without_digests_says_so_plainly(copy):
    os.remove(str(copy / layout.DIGESTS_NAME))
    done = fbrec("verify", copy, check=FAILED)
    assert "no digests (made before fbrec kept them, or by another writer)" in done.stdout
    assert "digests      no digests" in fbrec("info", copy, check=0).stdout


def test_markers_put_after_the_close_verify_and_are_covered(copy):
    for at, text in ((0.5, "one"), (2, "two")):
        fbrec("mark", copy, "--at", at, text, check=0)
    code, report = verify(copy)
    assert (code, report["later_markers"]) == (VERIFIED, 2)
    # The second later marker's text changed: its seal tells.
    data = (copy / layout.MARKS_NAME).read_bytes()
    (copy / layout.MARKS_NAME).write_bytes(data.replace(b"two", b"tw0"))
    code, report = verify(copy)
    assert code == MISMATCH


def test_keep_stays_verifiable_from_the_kept_point(tmp_path):
    directory = tmp_path / "kept"
    # Enough files that the digests file is written afresh from an anchor past file 0.
    write(str(directory), 199, keep_seconds=1.0)
    code, report = verify(directory)
    assert code == VERIFIED, report
    assert report["kept"] and report["first"] > 0
    assert report["first"] <= Reader(str(directory)).first
    assert os.path.getsize(str(directory / layout.DIGESTS_NAME)) < 80 * digests.FILE_RECORD_BYTES
    first = Reader(str(directory)).first
    flip(directory / layout.data_name(first + 2), 100)
    code, report = verify(directory)
    assert (code, report["problems"][0]["file"]) == (MISMATCH, layout.data_name(first + 2))


def test_the_front_taken_away_after_the_close_is_seen(tmp_path):
    # Without --keep no file may be gone from the front; with it, the head's first must stay.
    directory = tmp_path / "kept"
    write(str(directory), 119, keep_seconds=1.0)
    first = Reader(str(directory)).first
    os.remove(str(directory / layout.data_name(first)))
    head = directory / layout.HEAD_NAME
    _, listed, seconds = layout.unpack_head(head.read_bytes())
    head.write_bytes(layout.pack_head(first + 1, listed - 1, seconds))
    code, report = verify(directory)
    assert code == MISMATCH
    assert report["problems"][0]["file"] == "head"


def test_cut_and_cat_make_recordings_that_verify(rec, tmp_path):
    a, b, joined = (str(tmp_path / n) for n in ("a", "b", "joined"))
    cut.cut(str(rec), a, 0.5, 2.0)
    cut.cut(str(rec), b, 1.0, 3.0)
    fbrec("cat", a, b, joined, check=0)
    for made in (a, b, joined):
        code, report = verify(made)
        assert code == VERIFIED, (made, report)
    # cat's segment records are covered as markers are.
    assert verify(joined)[1]["later_markers"] >= 2


def test_a_killed_writer_leaves_a_recording_that_verifies_as_not_closed(tmp_path):
    # A stream on stdin that stays open: the recorder is still at work whenever the test looks.
    directory = tmp_path / "killed"
    recorder = subprocess.Popen([sys.executable, "-m", "fbrec", "record", "-", str(directory),
                                 "--size", "%dx%d" % (W, H)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
    STARTED.append(recorder)  # killed at the test's end, whatever happens
    recorder.stdin.write(Encoder(W, H).update(sessionkit.text_frames(W, H, 1)[0]))
    recorder.stdin.flush()
    wait_for_first_file(directory, recorder)
    fbrec("mark", directory, "while recording", check=0)
    code, report = verify(directory)
    assert (code, report["status"], report["being_recorded"]) == (OPEN, "open", True)
    recorder.send_signal(signal.SIGKILL)
    recorder.communicate(timeout=10)
    code, report = verify(directory)
    assert (code, report["status"], report["being_recorded"]) == (OPEN, "open", False), report
    assert report["files"] == count(directory)


def test_the_file_in_flight_may_be_missing_but_only_the_last(copy):
    # A writer killed between a file's digest record and its rename into place.
    cut_tail(copy, close_too=True)
    path = copy / layout.DIGESTS_NAME
    data = path.read_bytes()
    walk = list(records.Walk(data, digests.MAGIC, 0, "digests"))
    offset, _, body = walk[-1]
    # The last record left is that of the last file present: take its file away.
    last = struct.unpack_from("<I", body)[0]
    os.remove(str(copy / layout.data_name(last)))
    assert verify(copy)[0] == OPEN
    os.remove(str(copy / layout.data_name(last - 2)))
    code, report = verify(copy)
    assert (code, report["problems"][0]) == (
        MISMATCH, {"file": layout.data_name(last - 2), "problem": "missing"})


def _symlink(path):
    os.remove(str(path))
    os.symlink("/dev/zero", str(path))


def _fifo(path):
    os.remove(str(path))
    os.mkfifo(str(path))


def _huge(path):
    with open(str(path), "r+b") as f:
        f.truncate(digests.DIGESTS_MAX_BYTES + 1)  # sparse


def _truncated(path, cut):
    path.write_bytes(path.read_bytes()[:-cut])


@pytest.mark.parametrize("spoil, status, text", [
    (_symlink, MISMATCH, "a symbolic link, not a regular file"),
    (_fifo, MISMATCH, "a pipe (FIFO), not a regular file"),
    (_huge, MISMATCH, "more than the"),
    # Only the close record cut short: what a killed writer leaves; more, and files are not
    # covered.
    (lambda path: _truncated(path, 30), OPEN, None),
    (lambda path: _truncated(path, 200), MISMATCH, "not covered by the digests"),
    (lambda path: path.write_bytes(b"FBDIGST2" + path.read_bytes()[8:]), MISMATCH,
     "not a digests file"),
])
def test_a_hostile_digests_file_is_named_never_followed_nor_waited_on(copy, spoil, status, text):
    spoil(copy / layout.DIGESTS_NAME)
    code, report = verify(copy)
    assert code == status
    assert text is None or any(text in p["problem"] for p in report["problems"]), report


def test_writing_over_a_hostile_digests_file_is_refused(tmp_path):
    directory = tmp_path / "rec"
    directory.mkdir()
    os.mkfifo(str(directory / layout.DIGESTS_NAME))
    with pytest.raises(FbrecError) as error:
        Writer(str(directory), W, H)
    assert "%s: a pipe (FIFO); only a regular file is ever replaced" % (
        directory / layout.DIGESTS_NAME) in str(error.value)
    assert stat.S_ISFIFO(os.lstat(str(directory / layout.DIGESTS_NAME)).st_mode)


@pytest.fixture
def keys(tmp_path):
    pytest.importorskip("cryptography")
    made = {}
    for name in ("ours", "theirs"):
        path = tmp_path / name
        fbrec("verify", "--make-key", path, check=0)
        made[name] = path
    return made


def test_signed_by_one_key_verifies_with_it_only(tmp_path, keys):
    directory = tmp_path / "signed"
    fbrec("record", "synthetic", directory, "--seconds", 1, "--sign", keys["ours"], check=0)
    code, report = verify(directory, "--key", str(keys["ours"]) + ".pub")
    assert (code, report["signature"]) == (VERIFIED, "valid, by the key given")
    # The private key file serves as --key too.
    assert verify(directory, "--key", keys["ours"])[0] == VERIFIED
    code, report = verify(directory, "--key", str(keys["theirs"]) + ".pub")
    assert code == MISMATCH and "made with another key" in report["signature"]


def resign(directory, key_path):
    """The copy's signature record made again by another key over the same seal."""
    from fbrec.cli import signing
    path = directory / layout.DIGESTS_NAME
    data = path.read_bytes()
    walk = list(records.Walk(data, digests.MAGIC, 0, "digests"))
    offset, kind, _ = walk[-1]
    assert kind == digests.KIND_SIGNATURE
    seal = walk[-2][2][-32:]
    public, signature = signing.load_signer(str(key_path))(digests.SIGNED_PREFIX + seal)
    path.write_bytes(data[:offset] + records.pack(kind, public + signature))


def test_a_copy_re_signed_with_another_key_fails_key(tmp_path, keys):
    directory = tmp_path / "signed"
    fbrec("record", "synthetic", directory, "--seconds", 1, "--sign", keys["ours"], check=0)
    resign(directory, keys["theirs"])
    # It is a sound signature, by the other key: only --key tells.
    code, report = verify(directory)
    assert code == VERIFIED and report["signature"].startswith("valid, by key")
    code, report = verify(directory, "--key", str(keys["ours"]) + ".pub")
    assert code == MISMATCH and report["problems"][-1]["file"] == "signature"
    # A signature that is no one's over the seal.
    data = (directory / layout.DIGESTS_NAME).read_bytes()
    (directory / layout.DIGESTS_NAME).write_bytes(recheck(
        data[:-5] + bytes([data[-5] ^ 1]) + data[-4:], len(data) - 4 - 4 - 96, len(data) - 4))
    code, report = verify(directory, "--key", str(keys["theirs"]) + ".pub")
    assert (code, report["signature"]) == (MISMATCH, "does not match the seal")


@pytest.mark.parametrize("args, status, text", [
    (["--key", "{ours}.pub"], MISMATCH, "none (not signed)"),
    (["--key", "{rec}/head"], FAILED, "not an unencrypted PEM public (or private) key"),
])
def test_key_on_an_unsigned_recording_or_not_a_key(copy, keys, args, status, text):
    args = [a.format(ours=keys["ours"], rec=copy) for a in args]
    done = fbrec("verify", copy, *args)
    assert done.returncode == status
    assert text in done.stdout + done.stderr


def test_make_key_never_writes_over_a_file(keys):
    before = keys["ours"].read_bytes()
    done = fbrec("verify", "--make-key", keys["ours"], check=FAILED)
    assert "already there; not written over" in done.stderr
    assert keys["ours"].read_bytes() == before
    assert oct(os.stat(str(keys["ours"])).st_mode & 0o777) == "0o600"


def test_record_refuses_a_key_that_cannot_sign_before_recording(tmp_path, keys):
    directory = tmp_path / "never"
    done = fbrec("record", "synthetic", directory, "--seconds", 1,
                 "--sign", str(keys["ours"]) + ".pub", check=FAILED)
    assert "not an unencrypted PEM private key" in done.stderr
    assert not directory.exists()
