"""The recording writer, reader and player (Python 2.7 and 3)."""

from __future__ import absolute_import

import os
import random
import struct

import fbext
import pytest

from fbrec import files, layout
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer, fresh_decoder, frame_rgba, replay
from fbrec.stream import BLOCK_BYTES, raw

from frames import FakeClock, cut, rgba_of, session_stream
from sessionkit import rewrite_data

W, H = 48, 32


def block_sizes(rng, count):
    return [BLOCK_BYTES * rng.randrange(1, 4) for _ in range(count)]


def write_recording(directory, stream, sizes, clock=None, **options):
    """Records stream cut into pieces of the given sizes, the clock one second on per piece."""
    clock = clock or FakeClock()
    writer = Writer(directory, W, H, clock=clock, **options)
    for piece in cut(stream, sizes):
        writer.append(piece)
        clock.now += 1
    writer.close()
    return writer


def listing(directory):
    return sorted(n for n in os.listdir(directory) if n != layout.LOCK_NAME)


@pytest.fixture
def session():
    return session_stream(W, H, frames=6, seed=11)


def test_recorded_chunks_replay_to_the_live_frame(tmpdir, session):
    stream, last = session
    directory = str(tmpdir.join("rec"))
    sizes = block_sizes(random.Random(2), 40)
    write_recording(directory, stream, sizes)
    pieces = cut(stream, sizes)

    reader = Reader(directory)
    assert (reader.first, reader.count) == (0, len(pieces))
    assert listing(directory) == sorted([layout.HEAD_NAME, layout.TIMES_NAME] + [
        layout.data_name(n) for n in range(len(pieces))])
    headers = []
    for player, chunk, problem in replay(reader):
        assert problem is None
        headers.append(chunk.header)
    assert any(needed == 516 for needed, _, _, _ in headers), "no chunk starts inside a record"
    assert all(header[2:] == (W, H) for header in headers)
    assert frame_rgba(W, H)[0] == rgba_of(last)
    assert (player.padding, player.bogus) == (6, 0)


def test_head_file_states_first_count_and_seconds(tmpdir, session):
    directory = str(tmpdir)
    write_recording(directory, session[0], [BLOCK_BYTES] * 9)
    with open(layout.head_path(directory), "rb") as f:
        head = f.read()
    count = Reader(directory).count
    # Ten pieces one second apart: the files cover 9 seconds, measured at close.
    assert head == struct.pack("<III", 0, count, count)
    assert fbext.findrechead(head) == (0, count, 1)


def test_writer_refuses_to_write_over_anything(tmpdir, session):
    existing = str(tmpdir.join("old"))
    write_recording(existing, session[0], [BLOCK_BYTES])
    other = tmpdir.join("other")
    other.join("notes.txt").write("x", ensure=True)
    plain_file = tmpdir.join("file")
    plain_file.write("x")
    cases = [
        (existing, "already a recording (--force replaces it)"),
        (str(other), "not empty and not a recording (holds notes.txt)"),
        (str(plain_file), "exists and is not a directory"),
    ]
    for directory, message in cases:
        with pytest.raises(FbrecError) as error:
            Writer(directory, W, H)
        assert str(error.value) == "%s: %s" % (directory, message)
    assert listing(existing) == ["0.out", "1.out", layout.HEAD_NAME, layout.TIMES_NAME]


def test_replace_starts_afresh_and_a_second_writer_is_locked_out(tmpdir, session):
    directory = str(tmpdir)
    write_recording(directory, session[0], [BLOCK_BYTES] * 5)
    writer = Writer(directory, W, H, replace=True)
    assert listing(directory) == [layout.HEAD_NAME, layout.TIMES_NAME]
    with pytest.raises(FbrecError) as error:
        Writer(directory, W, H, replace=True)
    assert str(error.value) == "%s: another writer is recording here" % directory
    writer.close()
    Writer(directory, W, H, replace=True).close()


def test_rolling_window_keeps_the_newest_files(tmpdir, session):
    directory = str(tmpdir)
    stream = session[0]
    sizes = [BLOCK_BYTES] * (len(stream) // BLOCK_BYTES)
    writer = write_recording(directory, stream, sizes, keep_seconds=3)
    reader = Reader(directory)
    total = len(cut(stream, sizes))
    # A file is dropped once it is more than 3 s old; the writer closed 1 s after the last.
    assert (reader.first, reader.count, reader.seconds) == (total - 3, 3, 3)
    assert listing(directory) == sorted([layout.HEAD_NAME, layout.TIMES_NAME] + [
        layout.data_name(n) for n in range(total - 3, total)])
    # The times follow the window: counted from its first file, one second apart.
    assert reader.clock == "recorded"
    assert [reader.time_of(n) for n in reader.numbers] == [0.0, 1.0, 2.0]
    assert (writer.first, writer.count) == (reader.first, reader.count)
    assert [problem for _, _, problem in replay(reader)] == [None] * 3


def damage(directory, number, how):
    path = layout.data_path(directory, number)
    if how == "delete":
        os.remove(path)
        return
    if how == "swap":
        os.rename(path, path + ".x")
        os.rename(layout.data_path(directory, number + 1), path)
        os.rename(path + ".x", layout.data_path(directory, number + 1))
        return
    rewrite_data(path, {
        "truncate": lambda d: d[:10],
        "pair": lambda d: struct.pack("<ii", 516, 600) + d[8:],
        "size": lambda d: d[:8] + struct.pack("<ii", W, H + 16) + d[16:],
        "short stream": lambda d: d[:-100],
    }[how])


@pytest.mark.parametrize("how, problems", [
    ("delete", {2: "missing"}),
    ("truncate", {2: "truncated: 10 bytes, less than the 16-byte chunk header"}),
    ("pair", {2: "damaged chunk header: carry-over pair (516, 600)"}),
    ("size", {2: "damaged chunk header: frame size 48x48, the recording's is 48x32"}),
    ("short stream", {3: "chain broken between 2.out and 3.out"}),
    ("swap", {2: "chain broken between 1.out and 2.out", 3: "chain broken between 2.out and 3.out",
              4: "chain broken between 3.out and 4.out"}),
])
def test_each_damaged_file_is_named_with_its_reason(tmpdir, how, problems):
    stream = b"".join(raw(tx, 0, bytes(bytearray([tx]) * 512)) for tx in range(3)) * 4
    directory = str(tmpdir)
    write_recording(directory, stream, [1000] * 5)
    damage(directory, 2, how)
    found = {}
    for _, chunk, problem in replay(Reader(directory)):
        if problem:
            found[chunk.number] = problem
    assert sorted(found) == sorted(problems)
    for number, text in problems.items():
        assert found[number].startswith(text), found[number]


def test_a_record_cut_at_a_passed_over_file_is_dropped_not_painted(tmpdir):
    paper, ink = bytes(bytearray([0x11, 0x22]) * 256), bytes(bytearray([0xFF, 0xFF]) * 256)
    # Tile 0's record straddles 0.out and 1.out; tile 1's straddles 1.out and 2.out.
    stream = raw(0, 0, paper) + raw(1, 0, paper)
    directory = str(tmpdir)
    write_recording(directory, stream, [512, 512])
    os.remove(layout.data_path(directory, 0))
    # The decoder's carry-over buffer holds the front of an unrelated white record for tile 0,
    # which completing 1.out's cut record would paint.
    fresh_decoder(W, H)
    fbext.videoSink(raw(0, 0, ink)[:400])
    for player, chunk, problem in replay(Reader(directory)):
        pass
    rgba = frame_rgba(W, H)[0]
    untouched, painted = b"\x00" * 4, rgba_of(paper[:2])
    assert rgba[:16 * 4] == untouched * 16
    assert rgba[16 * 4:32 * 4] == painted * 16
    assert player.bogus == 0


def test_reader_refuses_what_is_not_a_recording(tmpdir):
    cases = [(str(tmpdir.join("none")), "no such directory"),
             (str(tmpdir), "not a recording (no head file 'head')")]
    tmpdir.join("short", layout.HEAD_NAME).write("x" * 5, ensure=True)
    cases.append((str(tmpdir.join("short")), None))
    for directory, message in cases:
        with pytest.raises(FbrecError) as error:
            Reader(directory)
        if message is None:
            assert str(error.value) == "%s: 5 bytes, a head file has 12" % layout.head_path(directory)
        else:
            assert str(error.value) == "%s: %s" % (directory, message)


def test_files_written_after_the_last_head_rewrite_are_taken_up(tmpdir, session):
    directory = str(tmpdir)
    stream, last = session
    write_recording(directory, stream, [BLOCK_BYTES] * 9)
    total = Reader(directory).count
    # A writer killed between head rewrites leaves the head behind its files.
    files.write_atomic(layout.head_path(directory), layout.pack_head(0, 4, 4))
    reader = Reader(directory)
    assert (reader.listed, reader.count) == (4, total)
    assert [problem for _, _, problem in replay(reader)] == [None] * total
    assert frame_rgba(W, H)[0] == rgba_of(last)
    # Only files that follow on without a gap belong to the recording.
    os.remove(layout.data_path(directory, 6))
    assert Reader(directory).count == 6
