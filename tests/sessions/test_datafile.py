"""Compressed data files: their codec on hostile bytes, and recordings that hold them, read,
packed and unpacked (Python 2.7 and 3)."""

from __future__ import absolute_import

import os
import random
import struct
import sys
import zlib

import pytest

from fbrec import datafile, files, layout, packing
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer, replay

from fbrec.stream import Encoder, raw

from frames import FakeClock
from sessionkit import frames_by_number, text_frames

W, H = 48, 32
CAP = layout.MAX_DATA_FILE_BYTES


def chunk_file(stream=b"\x07" * 2000):
    return layout.pack_chunk_header(0, 0, W, H) + stream


def stored_of(logical, length=None, after=b""):
    """A compressed file of logical's zlib stream, its header stating length (default: true)."""
    return (struct.pack("<4sI", datafile.MAGIC, len(logical) if length is None else length) +
            zlib.compress(logical, 6) + after)


@pytest.mark.parametrize("logical", [
    chunk_file(),
    chunk_file(b""),
    chunk_file(bytes(bytearray(random.Random(3).randrange(256) for _ in range(3000)))),
])
def test_decode_gives_back_what_was_encoded_and_never_stores_more(logical):
    stored = datafile.encode(logical)
    assert datafile.decode(stored) == logical
    assert len(stored) <= len(logical)
    # A file that compression would not make smaller stays bare, and reads as itself.
    assert datafile.is_compressed(stored) == (len(stored) < len(logical))


def flipped(data, at):
    changed = bytearray(data)
    changed[at] ^= 0xFF
    return bytes(changed)


BOMB = zlib.compress(b"\0" * (64 << 20), 9)
GOOD = stored_of(chunk_file())


@pytest.mark.parametrize("stored, words", [
    (GOOD[:5], "truncated: 5 bytes, less than the 8-byte compressed header"),
    (GOOD[:len(GOOD) // 2], "truncated: the compressed stream stops after"),
    # Cut inside the check at the end: every byte inflated, the stream not whole.
    (GOOD[:-1], "truncated: the compressed stream stops after 2016 of 2016 bytes"),
    (GOOD[:-4], "truncated: the compressed stream stops after 2016 of 2016 bytes"),
    (GOOD + b"tail", "4 bytes after the end of its compressed stream"),
    (GOOD + GOOD, "bytes after the end of its compressed stream"),
    (b"FBZ9" + GOOD[4:], "compressed by a codec this fbrec does not know (magic 'FBZ9')"),
    (struct.pack("<4sI", datafile.MAGIC, CAP + 1) + BOMB,
     "states %d bytes when inflated, more than the %d" % (CAP + 1, CAP)),
    # 64 MiB of zeros under a header stating 1000 bytes.
    (struct.pack("<4sI", datafile.MAGIC, 1000) + BOMB, "inflates past the 1000 bytes"),
    (stored_of(chunk_file(), length=5000), "inflates to 2016 bytes, its header states 5000"),
    (flipped(GOOD, 20), "damaged compressed stream"),
    (flipped(GOOD, len(GOOD) - 1), "damaged compressed stream"),  # the stream's check
])
def test_hostile_compressed_files_are_named_as_damage(stored, words):
    with pytest.raises(datafile.Damaged) as caught:
        datafile.decode(stored)
    assert words.replace("'FBZ9'", repr(b"FBZ9")) in str(caught.value)


@pytest.mark.skipif(sys.version_info < (3,), reason="tracemalloc is Python 3's")
def test_a_bomb_is_refused_without_inflating_it():
    import tracemalloc
    tracemalloc.start()
    try:
        with pytest.raises(datafile.Damaged):
            datafile.decode(struct.pack("<4sI", datafile.MAGIC, CAP) + BOMB)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The length stated, gathered and joined: not the 64 MiB the stream would make.
    assert peak < 2 * CAP + (4 << 20)


def record(directory, stream, compress, keep_seconds=None):
    clock = FakeClock()
    with Writer(directory, W, H, clock=clock, compress=compress,
                keep_seconds=keep_seconds) as writer:
        for offset in range(0, len(stream), 1024):
            writer.append(stream[offset:offset + 1024])
            clock.now += 1
    return Reader(directory)


@pytest.fixture
def stream():
    """A screen-like session: flat tiles and text-like raw ones, as a desktop's compress."""
    encoder = Encoder(W, H)
    return b"".join(encoder.update(frame) for frame in text_frames(W, H, steps=12, seed=29))


def stored_files(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


def test_a_compressed_recording_plays_as_the_bare_one(tmpdir, stream):
    bare, packed = str(tmpdir.join("bare")), str(tmpdir.join("packed"))
    record(bare, stream, compress=False)
    reader = record(packed, stream, compress=True)
    kinds = [datafile.is_compressed(files.read_whole(layout.data_path(packed, n)))
             for n in reader.numbers]
    assert any(kinds) and reader.count > 4
    assert frames_by_number(packed) == frames_by_number(bare)
    # What a reader takes from a file is the bare file's bytes, header and all.
    for number in reader.numbers:
        assert reader.chunk(number).data == files.read_whole(layout.data_path(bare, number))


def test_keep_removes_compressed_files_as_bare_ones(tmpdir, stream):
    directory = str(tmpdir)
    reader = record(directory, stream, compress=True, keep_seconds=2)
    assert sorted(os.listdir(directory)) == sorted(
        [layout.data_name(n) for n in reader.numbers] + ["head", "lock", "times"])
    assert reader.first > 0
    assert [problem for _, _, problem in replay(reader)] == [None] * reader.count


def test_pack_then_unpack_gives_back_every_file_byte_for_byte(tmpdir, stream):
    directory = str(tmpdir)
    reader = record(directory, stream, compress=False)
    # A damaged file and one that does not compress go through as they are.
    files.write_atomic(layout.data_path(directory, 1), b"\x01\x02")
    files.write_atomic(layout.data_path(directory, 2), chunk_file(os.urandom(1500)))
    before = stored_files(directory)
    stamps = dict((n, os.stat(os.path.join(directory, n)).st_mtime) for n in before)
    bare_frames = frames_by_number(directory)

    done = packing.convert(directory, compress=True)
    assert (done.rewritten, done.left, done.problems) == (reader.count - 2, 2, [])
    assert done.bytes_after < done.bytes_before / 4
    assert frames_by_number(directory) == bare_frames
    again = packing.convert(directory, compress=True)
    assert (again.rewritten, again.left) == (0, reader.count)

    packing.convert(directory, compress=False)
    assert stored_files(directory) == before
    # Times too: a head file without its seconds has readers spread the files by them (to
    # the microsecond or so on 2.7, whose utime takes a float).
    drift = max(abs(os.stat(os.path.join(directory, n)).st_mtime - stamps[n]) for n in before)
    assert drift < 1e-5 if bytes is str else drift == 0


def test_unpack_names_a_damaged_file_and_leaves_it(tmpdir, stream):
    directory = str(tmpdir)
    record(directory, stream, compress=True)
    path = layout.data_path(directory, 3)
    damaged = files.read_whole(path)[:-10]
    files.write_atomic(path, damaged)
    found = []
    done = packing.convert(directory, compress=False, report=found.append)
    assert [str(p) for p in found] == [
        "%s: compressed data file: truncated: the compressed stream stops after %s; left as "
        "it is" % (path, str(found[0]).split("stops after ")[1].split(";")[0])]
    assert done.problems == found
    assert files.read_whole(path) == damaged
    problems = dict((chunk.number, problem) for _, chunk, problem in replay(Reader(directory))
                    if problem)
    assert list(problems) == [3] and "compressed data file: truncated" in problems[3]


def test_pack_refuses_a_recording_a_writer_holds(tmpdir):
    directory = str(tmpdir)
    writer = Writer(directory, W, H, compress=False)
    try:
        with pytest.raises(FbrecError) as caught:
            packing.convert(directory)
        assert "another writer is recording here" in str(caught.value)
    finally:
        writer.close()


@pytest.mark.parametrize("stranger", ["link", "fifo", "large", "other names"])
def test_pack_touches_only_the_recordings_regular_data_files(tmpdir, stream, stranger):
    directory = str(tmpdir.join("rec"))
    outside = tmpdir.join("outside.out")
    outside.write_binary(chunk_file())
    reader = record(directory, stream, compress=False)
    path = layout.data_path(directory, 2)
    if stranger == "other names":
        for name in ("02.out", "2.out.bak", ".tmp-abc-2.out", "notes"):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(chunk_file())
    else:
        os.remove(path)
        if stranger == "link":
            os.symlink(str(outside), path)
        elif stranger == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.truncate(CAP + 1)
    hostile = stranger != "other names"
    strangers = dict((n, os.lstat(os.path.join(directory, n))) for n in os.listdir(directory)
                     if layout.data_number(n) is None or (hostile and n == "2.out"))
    found = []
    done = packing.convert(directory, report=found.append)
    assert done.rewritten == reader.count - hostile
    assert [str(line).split(": ")[0] for line in found] == [path] * hostile
    for name, before in strangers.items():
        after = os.lstat(os.path.join(directory, name))
        assert (after.st_ino, after.st_size, after.st_mtime) == \
            (before.st_ino, before.st_size, before.st_mtime), name
    assert outside.read_binary() == chunk_file()


def test_the_writer_compresses_a_burst_fast_and_a_slow_stream_small(tmpdir):
    rng = random.Random(7)
    # Text-like tiles: few colours, runs of each, so that zlib's levels make different files.
    tiles = [raw(tx, ty, bytes(bytearray(rng.choice([0, 0, 0, 255]) for _ in range(512))))
             for tx, ty in [(n % 3, n % 2) for n in range(400)]]
    stream = b"".join(tiles) * 8
    slow, burst = 1024, 128 << 10
    plan = [(slow, 0.5)] * 6 + [(burst, 0.01)] * 12 + [(slow, 0.5)] * 6
    clock = FakeClock()
    directory = str(tmpdir)
    levels, offset = [], 0
    with Writer(directory, W, H, clock=clock) as writer:
        for number, (size, pause) in enumerate(plan):
            chunk = stream[offset:offset + size]
            offset += size
            writer.append(chunk)
            clock.now += pause
            logical = datafile.read_logical(layout.data_path(directory, number))
            stored = files.read_whole(layout.data_path(directory, number))
            found = [level for level in (datafile.LEVEL, datafile.FAST_LEVEL)
                     if datafile.encode(logical, level) == stored]
            assert datafile.encode(logical, datafile.LEVEL) != \
                datafile.encode(logical, datafile.FAST_LEVEL)
            levels.append(found[0])
    fast, small = datafile.FAST_LEVEL, datafile.LEVEL
    # The burst goes fast from the chunk that takes its second past SLOW_STREAM_BYTES (the
    # ninth), and stays so through the second after it, which the burst's rate decides (the
    # four slow chunks to 4.62 s); the slow second after that goes small again.
    assert datafile.SLOW_STREAM_BYTES == 8 * burst
    assert levels == [small] * 6 + [small] * 8 + [fast] * 4 + [fast] * 4 + [small] * 2
