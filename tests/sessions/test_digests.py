"""The digests library on 2.7 and 3: what the Writer chains is each file's logical bytes, so a
recording verifies whether its files are compressed at rest or bare (fbrec pack, unpack), and
fails through a read that does not give those bytes back."""

from __future__ import absolute_import

import os

import pytest

import sessionkit
from fbrec import datafile, digests, files, layout, packing, records
from fbrec.errors import FbrecError
from fbrec.recording import Writer
from fbrec.stream import Encoder
from frames import FakeClock

W, H = 96, 64


@pytest.fixture
def rec(tmpdir):
    directory = str(tmpdir.join("rec"))
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 6),
                               chunk_bytes=1024)
    return directory


def test_what_is_chained_is_the_logical_bytes_whichever_way_they_are_stored(rec):
    found = digests.verify(rec)
    assert (found.status, found.closed, found.files) == ("verified", True, data_files(rec))
    for compress in (False, True, False):
        packing.convert(rec, compress=compress)
        assert digests.verify(rec).status == "verified", compress
    # A read that gives the stored bytes of compressed files, not the logical ones, fails.
    packing.convert(rec, compress=True)
    stored = digests.verify(rec, read=files.read_whole)
    assert stored.status == "mismatch"
    assert stored.problems[0] == ("0.out", "does not match its digest")


def test_a_read_that_fails_names_the_file(rec):
    def refuse(path):
        if path.endswith(os.sep + "2.out"):
            raise files.UnreadableFile(path, "cannot be inflated")
        return datafile.read_logical(path)
    found = digests.verify(rec, read=refuse)
    assert (found.status, found.problems) == ("mismatch", [("2.out", "cannot be inflated")])


def data_files(directory):
    return len([n for n in os.listdir(directory) if layout.data_number(n) is not None])


def test_a_file_that_could_not_be_written_is_withdrawn_from_the_chain(tmpdir):
    # As on a full disk: the file's record is on file, the file is not; the recording ends
    # there, closes without it and still verifies.
    directory = str(tmpdir.join("rec"))
    clock = FakeClock()
    encoder = Encoder(W, H)
    updates = [encoder.update(frame) for frame in sessionkit.text_frames(W, H, 4)]
    in_the_way = layout.data_path(directory, 3)
    with Writer(directory, W, H, clock=clock) as writer:
        for update in updates[:3]:
            writer.append(update)
            clock.now += 0.1
        os.mkdir(in_the_way)
        with pytest.raises(FbrecError):
            writer.append(updates[3])
        os.rmdir(in_the_way)
        with pytest.raises(FbrecError) as error:
            writer.append(updates[3])
        assert "the recording ended there" in str(error.value)
    found = digests.verify(directory)
    assert (found.status, found.problems, found.files) == ("verified", [], 3)
    # Not a way to hide a file taken away: the one before the withdrawn one is named.
    os.remove(layout.data_path(directory, 2))
    assert digests.verify(directory).problems[0] == ("2.out", "missing")


def test_verified_while_a_writer_records_and_keep_removes(tmpdir):
    # Files added and removed, the digests written afresh from later anchors, as the check
    # reads: never a mismatch, only "open".
    import threading
    import time
    directory = str(tmpdir.join("rec"))
    encoder = Encoder(W, H)
    updates = [encoder.update(frame) for frame in sessionkit.text_frames(W, H, 6)]
    found, done = [], threading.Event()

    def check():
        while not done.is_set():
            found.append(digests.verify(directory).as_dict())

    writer = Writer(directory, W, H, keep_seconds=0.02)
    checker = threading.Thread(target=check)
    checker.start()
    try:
        for i in range(1500):
            writer.append(updates[i % len(updates)] if i else updates[0])
            time.sleep(0.0002)
    finally:
        done.set()
        checker.join()
        writer.close()
    assert len(found) > 5
    assert [(f["status"], f["problems"][:2]) for f in found
            if f["status"] != "open" or not f["being_recorded"]] == []
    assert digests.verify(directory).status == "verified"


def _tear_the_tail(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 3)


def _damage_the_middle(path):
    # A byte of a file record's digest halfway through: its CRC no longer holds.
    record = (os.path.getsize(path) - 16) // 2 // digests.FILE_RECORD_BYTES
    with open(path, "r+b") as f:
        f.seek(16 + record * digests.FILE_RECORD_BYTES + 20)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes(bytearray([ord(byte) ^ 0x40])))


@pytest.mark.parametrize("damage, status, first_problem", [
    (None, "verified", None),
    # The close record cut short: a recording whose end was taken away reads as not closed.
    (_tear_the_tail, "open", None),
    (_damage_the_middle, "mismatch", "damaged record at byte"),
])
@pytest.mark.parametrize("read_bytes", [1, 7, digests.FILE_RECORD_BYTES, 1000])
def test_the_digests_walked_a_block_at_a_time_find_what_the_whole_file_does(
        tmpdir, monkeypatch, damage, status, first_problem, read_bytes):
    # Records across every block boundary: what is found is the same however much a read takes.
    directory = str(tmpdir.join("rec"))
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 12),
                               chunk_bytes=256)
    path = layout.digests_path(directory)
    assert os.path.getsize(path) > 20 * digests.FILE_RECORD_BYTES
    if damage is not None:
        damage(path)
    whole = digests.verify(directory).as_dict()
    monkeypatch.setattr(records, "READ_BYTES", read_bytes)
    assert digests.verify(directory).as_dict() == whole
    assert whole["status"] == status
    if first_problem is None:
        assert whole["problems"] == []
    else:
        problem = whole["problems"][0]
        assert problem["file"] == layout.DIGESTS_NAME and \
            problem["problem"].startswith(first_problem)
        # The files after the damage are named as not covered.
        assert whole["problems"][-1]["problem"] == "not covered by the digests (added?)"
