"""Seeking through the keyframe index gives what a replay from the first file gives (2.7 and 3)."""

from __future__ import absolute_import, division

import ctypes
import os
import random
import sys

import pytest

import fbext
import sessionkit
from fbrec import files, keyframes, layout, tilepack
from fbrec.recording import Reader, frame_rgba
from fbrec.stream import flat, pad_to_block

W, H = 199, 121  # partial tiles at the right and bottom edges
EVERY_SECONDS = 2.0


def _leftover_data():
    """The module's carry-over buffer, read through its exported symbol (Python 3 only)."""
    if sys.version_info[0] < 3:
        return None
    return ctypes.string_at(ctypes.addressof(
        ctypes.c_ubyte.in_dll(ctypes.CDLL(fbext.__file__), "leftoverData")), 516)


def _state_after(seek_to):
    seek_to()
    pending = fbext.record()
    # Past its pending bytes the carry-over buffer holds leftovers nothing reads again.
    carry = _leftover_data()
    return frame_rgba(W, H), pending, carry[:pending[1]] if carry is not None else None


@pytest.fixture(scope="module")
def recordings(tmpdir_factory):
    """A sound recording, and ones damaged in the middle: a file missing, a header broken."""
    frames = sessionkit.text_frames(W, H, 12)
    made = {}
    for damage in ("sound", "missing", "header"):
        directory = str(tmpdir_factory.mktemp(damage).join("rec"))
        sessionkit.write_recording(directory, W, H, frames)
        if damage != "sound":
            sessionkit.damage(directory, 37, damage)
        made[damage] = directory
    return made


@pytest.mark.parametrize("damage", ["sound", "missing", "header"])
def test_seek_equals_full_replay_at_every_file(recordings, damage):
    directory = recordings[damage]
    index = keyframes.open_index(directory, seconds=EVERY_SECONDS)
    reader = index.reader
    assert len(index.keyframes) == reader.count // index.interval
    pending_at_keyframes = [k["pending"][0] for k in index.keyframes]
    assert 516 in pending_at_keyframes, "the fixture must cut a record at some keyframe"
    numbers = list(reader.numbers)
    random.Random(3).shuffle(numbers)
    seeker = keyframes.Seeker(reader, index)
    for number in numbers:
        seeker.position = None  # every seek restores from its keyframe
        got = _state_after(lambda: seeker.seek(number))
        want = _state_after(lambda: sessionkit.full_replay(directory, number))
        assert got == want, "file %d" % number


def test_seek_plays_on_forward_and_replays_at_most_one_interval(recordings):
    directory = recordings["sound"]
    index = keyframes.open_index(directory, seconds=EVERY_SECONDS)
    read = []
    reader = index.reader
    original = reader.chunk
    reader.chunk = lambda number: read.append(number) or original(number)
    seeker = keyframes.Seeker(reader, index)
    last = reader.first + reader.count - 1
    for target in (last, last // 2, 3, 4, 5, last):
        del read[:]
        seeker.seek(target)
        assert len(read) < index.interval
        assert frame_rgba(W, H) == sessionkit.full_replay(directory, target)
    seeker.seek(last - 1)
    del read[:]
    seeker.seek(last)
    assert read == [last]  # one file ahead: played on, no restore


def test_a_step_of_a_few_files_plays_on_past_a_keyframe(recordings):
    """Each step lands on or just past a keyframe's file: played on, the picture not rebuilt,
    the state that of a full replay."""
    directory = recordings["sound"]
    index = keyframes.open_index(directory, seconds=EVERY_SECONDS)
    reader = index.reader
    read = []
    original = reader.chunk
    reader.chunk = lambda number: read.append(number) or original(number)
    seeker = keyframes.Seeker(reader, index)
    steps = [s for s in (1, 2, keyframes.PLAY_ON_FILES) if s < index.interval]
    for keyframe in index.keyframes:
        for step in steps:
            target = keyframe["number"] + step - 1
            if target - step < reader.first or target >= reader.first + reader.count:
                continue
            seeker.seek(target - step)
            del read[:]
            assert seeker.seek(target) is False, (target, step)
            assert read == list(range(target - step + 1, target + 1))
            assert _state_after(lambda: None) == _state_after(lambda: sessionkit.full_replay(directory, target))


def _keyframe_mtimes(directory):
    folder = os.path.join(directory, keyframes.INDEX_DIR)
    return dict((n, os.stat(os.path.join(folder, n)).st_mtime) for n in os.listdir(folder)
                if n.endswith(".kf"))


def test_index_is_extended_when_the_recording_grows_and_cut_back_when_a_file_changes(tmpdir):
    directory = str(tmpdir.join("rec"))
    reader = sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 12))
    full_head = reader.head_bytes
    first, count, seconds = layout.unpack_head(full_head)
    later = str(tmpdir.join("later"))
    os.mkdir(later)
    for number in range(first + count // 2, first + count):  # the recording as it was half way
        os.rename(layout.data_path(directory, number), os.path.join(later, layout.data_name(number)))
    files.write_atomic(layout.head_path(directory), layout.pack_head(first, count // 2, seconds // 2))
    messages = []
    half = keyframes.open_index(directory, seconds=EVERY_SECONDS, report=messages.append)
    assert messages == ["%s: building the keyframe index" % directory]
    before = _keyframe_mtimes(directory)

    for name in os.listdir(later):
        os.rename(os.path.join(later, name), os.path.join(directory, name))
    files.write_atomic(layout.head_path(directory), full_head)
    del messages[:]
    grown = keyframes.open_index(directory, report=messages.append)
    assert messages == ["%s: extending the keyframe index" % directory]
    assert grown.interval == half.interval
    # Extended from its last keyframe, the index spaces them as one built at once does.
    fresh = keyframes.Index(Reader(directory), grown.interval, lambda message: None)
    fresh.extend()
    assert [k["number"] for k in grown.keyframes] == [k["number"] for k in fresh.keyframes]
    after = _keyframe_mtimes(directory)
    assert all(after[name] == mtime for name, mtime in before.items())  # kept, not rebuilt

    del messages[:]
    keyframes.open_index(directory, report=messages.append)
    assert messages == []  # unchanged: nothing replayed

    changed = grown.keyframes[2]["number"] - 3
    sessionkit.damage(directory, changed, "header")
    index = keyframes.open_index(directory, report=messages.append)
    assert messages[0] == "%s: extending the keyframe index" % directory
    assert [k["number"] for k in index.keyframes] == [k["number"] for k in grown.keyframes]
    assert all(after[name] == mtime for name, mtime in _keyframe_mtimes(directory).items()
               if int(name[:-3]) < changed)
    seeker = keyframes.Seeker(index.reader, index)
    for number in (changed, index.keyframes[2]["number"], count - 1):
        seeker.position = None
        seeker.seek(number)
        assert frame_rgba(W, H) == sessionkit.full_replay(directory, number)


def test_index_in_memory_when_the_folder_cannot_be_written(tmpdir):
    directory = str(tmpdir.join("rec"))
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 6))
    with open(os.path.join(directory, keyframes.INDEX_DIR), "w") as f:
        f.write("in the way")
    messages = []
    index = keyframes.open_index(directory, seconds=1.0, report=messages.append)
    assert "index kept in memory only" in messages[-1]
    assert len([m for m in messages if "in memory only" in m]) == 1, messages  # said once
    last = index.reader.first + index.reader.count - 1
    keyframes.Seeker(index.reader, index).seek(last)
    assert frame_rgba(W, H) == sessionkit.full_replay(directory, last)


@pytest.mark.parametrize("rgba, words", [
    (b"\xf8\xfc\xf8\xff", b"\xff\xff"),          # white: every bit set
    (b"\xf8\x00\x00\xff", b"\x00\xf8"),          # red: the high byte's top five bits
    (b"\x00\xfc\x00\x00", b"\xe0\x07"),          # green straddles the two bytes; alpha ignored
    (b"\x00\x00\xf8\xff", b"\x1f\x00"),          # blue: the low byte's low five bits
    (b"\x08\x04\x08\xff\x00\x00\x00\xff", b"\x21\x08\x00\x00"),  # lowest bit of each channel
    (b"", b""),
])
def test_pack565_inverts_the_decoders_expansion(rgba, words):
    assert tilepack.pack565(rgba) == words


def test_a_full_check_finds_a_file_rewritten_in_place(tmpdir):
    directory = str(tmpdir.join("rec"))
    reader = sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 6))
    keyframes.open_index(directory, seconds=1.0)
    number = reader.first + reader.count - 3
    path = layout.data_path(directory, number)
    with open(path, "r+b") as f:  # no rename: the directory's mtime stays
        f.seek(layout.CHUNK_HEADER_BYTES)
        f.write(b"\xff\xff\xff\xff")
    os.utime(path, (1, 1))
    messages = []
    index = keyframes.open_index(directory, verify=True, report=messages.append)
    assert messages[0] == "%s: extending the keyframe index" % directory
    last = reader.first + reader.count - 1
    keyframes.Seeker(index.reader, index).seek(last)
    assert frame_rgba(W, H) == sessionkit.full_replay(directory, last)


def _tile_grid(tiles_w, tiles_h, kind_of):
    """RGBA bytes of a whole tile grid, row major, each tile filled as kind_of(tx, ty) says."""
    rng = random.Random(7)
    pitch = tiles_w * 64
    grid = bytearray(tiles_w * tiles_h * 1024)
    for ty in range(tiles_h):
        for tx in range(tiles_w):
            kind = kind_of(tx, ty)
            base = bytearray([rng.randrange(32) << 3, rng.randrange(64) << 2, rng.randrange(32) << 3, 255])
            for y in range(16):
                for x in range(16):
                    pixel = bytearray(base)
                    if kind == "raw":
                        pixel[:3] = bytearray([rng.randrange(32) << 3, rng.randrange(64) << 2,
                                               rng.randrange(32) << 3])
                    elif kind == "low bits":  # differs only in what RGB565 drops: still flat
                        pixel[:3] = bytearray([pixel[0] | rng.randrange(8), pixel[1] | rng.randrange(4),
                                               pixel[2] | rng.randrange(8)])
                    elif kind == "undecoded":
                        pixel = bytearray(4)
                    elif kind == "one pixel off" and (x, y) == (15, 15):
                        pixel[0] ^= 0x08
                    at = (ty * 16 + y) * pitch + (tx * 16 + x) * 4
                    grid[at:at + 4] = pixel
    return bytes(grid)


KINDS = ("flat", "raw", "low bits", "undecoded", "one pixel off")


@pytest.mark.parametrize("tiles_w, tiles_h, kind_of", [
    (5, 4, lambda tx, ty: KINDS[(tx + 2 * ty) % len(KINDS)]),  # every kind beside every other
    (3, 2, lambda tx, ty: "raw"),
    (3, 2, lambda tx, ty: "undecoded"),                        # nothing to redraw
    (1, 1, lambda tx, ty: "low bits"),
    (7, 1, lambda tx, ty: "flat" if tx % 3 else "raw"),         # runs of both in one row
])
def test_frame_records_equal_the_tile_by_tile_reference(tiles_w, tiles_h, kind_of):
    grid = _tile_grid(tiles_w, tiles_h, kind_of)
    pitch = tiles_w * 64

    def strip(ty):
        return grid[ty * 16 * pitch:(ty + 1) * 16 * pitch]

    def column(tx):
        return b"".join(grid[y * pitch + tx * 64:y * pitch + tx * 64 + 64] for y in range(tiles_h * 16))
    want = tilepack.frame_records_by_strips(strip, tiles_w, tiles_h)
    assert tilepack.frame_records(column, tiles_w, tiles_h) == want


def played_to_the_middle(directory):
    reader = Reader(directory)
    player = None
    for player, _, _ in keyframes.replay(reader, stop=reader.first + reader.count // 2):
        pass
    return player


def test_a_captured_keyframe_equals_the_reference_on_a_decoded_frame(recordings):
    player = played_to_the_middle(recordings["sound"])
    tiles_w, tiles_h = player.tiles_w, player.tiles_h
    want = tilepack.frame_records_by_strips(lambda ty: fbext.toRGBString(0, ty, tiles_w, 1)[0],
                                            tiles_w, tiles_h)
    assert keyframes.capture(player)["records"] == want


@pytest.mark.skipif(not hasattr(fbext, "tileRecords"), reason="the module packs frames on Python 3 only")
@pytest.mark.parametrize("change", ["none", "grey", "half decoded", "no frame"])
def test_the_modules_tile_records_equal_the_reference(recordings, change):
    # Grey pixels keep bits that RGB565 drops; the edge tiles are partial (W, H are odd).
    player = played_to_the_middle(recordings["sound"])
    tiles_w, tiles_h = player.tiles_w, player.tiles_h
    if change == "grey":
        fbext.toGreyscale(1)
    elif change == "no frame":
        fbext.createBuffer(0, 0)
        tiles_w = tiles_h = 0
    elif change == "half decoded":
        fbext.createBuffer(W, H)
        stream = b"".join(flat(tx, ty, 0x1234) for ty in range(tiles_h) for tx in range(0, tiles_w, 2))
        fbext.playvideo(layout.pack_chunk_header(0, 0, W, H) + pad_to_block(stream))
    want = tilepack.frame_records_by_strips(lambda ty: fbext.toRGBString(0, ty, tiles_w, 1)[0],
                                            tiles_w, tiles_h)
    assert fbext.tileRecords() == want


def test_processes_indexing_one_recording_at_once_all_save_it(tmpdir):
    # Eight readers of a recording without an index build and save it at the same moment: each
    # save once removed the others' temporary files as stale keyframes, and their renames
    # failed ("index kept in memory only (No such file or directory)").
    import json
    directory = str(tmpdir.join("rec"))
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 30))
    read_end, write_end = os.pipe()
    children = []
    for _ in range(8):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(read_end)
                reports = []
                index = keyframes.open_index(directory, seconds=0.1, report=reports.append)
                line = json.dumps([index.unsaved, reports]) + "\n"
                os.write(write_end, line.encode("ascii"))
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as results:
        lines = results.read().decode("ascii").splitlines()
    assert [os.waitpid(pid, 0)[1] for pid in children] == [0] * 8
    assert len(lines) == 8
    for unsaved, reports in map(json.loads, lines):
        assert unsaved is None and not [r for r in reports if "in memory only" in r], reports
    stored = keyframes.open_index(directory)
    assert stored.unchanged and len(stored.keyframes) > 10
    assert not [n for n in os.listdir(stored.folder) if n.startswith(files.TEMP_PREFIX)]


def test_an_index_built_in_slices_with_other_replays_between_equals_one_built_at_once(recordings):
    whole = keyframes.Index(Reader(recordings["missing"]), 10, lambda message: None)
    whole.extend()
    sliced = keyframes.Index(Reader(recordings["missing"]), 10, lambda message: None)
    slices = 0
    while not sliced.extend(until=0):  # one file a slice
        slices += 1
        sessionkit.full_replay(recordings["header"], slices)  # the module moved meanwhile
    assert slices == sliced.reader.count - 1 and sliced.complete
    assert sliced.keyframes == whole.keyframes and sliced.files == whole.files


@pytest.mark.parametrize("writable", [False, True])
def test_keyframes_beyond_the_memory_budget_are_saved_or_forgotten(recordings, tmpdir, monkeypatch,
                                                                   writable):
    directory = str(tmpdir.join("rec"))
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 12))
    unbounded = keyframes.Index(Reader(directory), 10, lambda message: None)
    unbounded.extend()
    monkeypatch.setattr(keyframes, "KEYFRAME_MEMORY_BYTES", 2000)  # a few keyframes' worth
    index = keyframes.Index(Reader(directory), 10, lambda message: None)
    index.writable = writable
    index.extend()
    assert index.held <= 2000 or len(index.blobs) == 1
    stored = os.listdir(os.path.join(directory, keyframes.INDEX_DIR)) if writable else []
    # Saved, the index keeps every keyframe; in memory only, it forgets the oldest.
    assert (index.keyframes == unbounded.keyframes) == writable
    assert len([n for n in stored if n.endswith(".kf")]) >= len(index.keyframes) - len(index.blobs)
    seeker = keyframes.Seeker(index.reader, index)
    for number in (index.reader.count - 1, 40, 7, 100):
        seeker.position = None
        seeker.seek(number)
        assert frame_rgba(W, H) == sessionkit.full_replay(directory, number), number


def _seeks_equal_full_replay(directory, index, numbers):
    seeker = keyframes.Seeker(index.reader, index)
    for number in numbers:
        seeker.position = None
        seeker.seek(number)
        assert frame_rgba(W, H) == sessionkit.full_replay(directory, number), number


@pytest.mark.parametrize("change", ["grown", "rewritten"])
def test_keyframes_are_written_as_taken_and_a_build_cut_short_leaves_a_usable_index(tmpdir,
                                                                                    change):
    # A build holds no keyframe in memory: each N.kf is on disk once taken, before any manifest
    # names it. Cut short (a crash: no save), it leaves the stored index usable, or one whose
    # keyframe files no longer match it, which the next open finds and rebuilds from.
    directory = str(tmpdir.join("rec"))
    reader = sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 12))
    first, count, seconds = layout.unpack_head(reader.head_bytes)
    later = range(first + count // 2, first + count)
    if change == "grown":  # indexed half way, then the rest arrives
        for number in later:
            os.rename(layout.data_path(directory, number), str(tmpdir.join(str(number))))
        files.write_atomic(layout.head_path(directory), layout.pack_head(first, count // 2, seconds // 2))
    keyframes.open_index(directory, seconds=EVERY_SECONDS)
    if change == "grown":
        for number in later:
            os.rename(str(tmpdir.join(str(number))), layout.data_path(directory, number))
        files.write_atomic(layout.head_path(directory), reader.head_bytes)
    else:
        # Every keyframe from the fourth on is taken again over a file of another picture.
        sessionkit.damage(directory, keyframes.open_index(directory).keyframes[3]["number"] - 2,
                          "header")
    index = keyframes.open_index(directory, build=False)
    taken = len(index.keyframes)
    folder = os.path.join(directory, keyframes.INDEX_DIR)
    while not index.extend(until=0) and len(index.keyframes) < taken + 3:
        assert not index.blobs and index.held == 0
        on_disk = [n for n in os.listdir(folder) if n.endswith(".kf")]
        assert set("%d.kf" % k["number"] for k in index.keyframes) <= set(on_disk)
    assert len(index.keyframes) >= taken + 3
    messages = []
    again = keyframes.open_index(directory, report=messages.append)
    assert not [m for m in messages if "in memory only" in m], messages
    assert again.unchanged or again.complete
    _seeks_equal_full_replay(directory, again, range(first, first + count, 5))


def test_what_the_index_saw_corrects_the_flags_a_page_at_a_time_as_they_are_read(tmpdir):
    # The times file, rewritten after the index was built, says no update starts where the
    # data has them: opening the index reads none of what it saw, a flag read learns its page
    # (and names the lies there only), and what is read is what the data says.
    from fbrec.recording import LEARN_PAGE
    directory, spare = str(tmpdir.join("rec")), str(tmpdir.join("spare"))
    os.mkdir(spare)
    every = LEARN_PAGE * 3 // 4
    sessionkit.write_long_recording(directory, LEARN_PAGE * 3 + 10, every, spare)
    honest = Reader(directory)
    truth = list(honest.flagged())
    assert len(truth) >= 4 and truth[0] == 0
    keyframes.open_index(directory)
    lied = truth[1:-1]
    sessionkit.relabel_times(directory, lambda n, f: 0 if n in lied else f)
    index = keyframes.open_index(directory)
    reader = index.reader
    assert reader.corrections == []
    far = lied[-1]
    assert reader.flags_of(far) == honest.flags_of(far)
    assert [str(c).split(":")[0] for c in reader.corrections] == [layout.data_name(far)]
    assert list(reader.flagged()) == truth
    assert sorted(str(c).split(":")[0] for c in reader.corrections) == \
        sorted(layout.data_name(n) for n in lied)


def _idle_recording(directory):
    """A few updates, 60 files that change nothing (an idle screen's empty reads), one more."""
    from fbrec.recording import Writer
    encoder = sessionkit.Encoder(W, H)
    frames = sessionkit.text_frames(W, H, 4)
    clock = sessionkit.FakeClock()
    with Writer(directory, W, H, clock=clock) as writer:
        for chunk in [encoder.update(f) for f in frames[:4]] + [b""] * 60 + \
                [encoder.update(frames[4])]:
            writer.append(chunk)
            clock.now += 0.1


def test_an_unchanged_picture_is_stored_once_and_every_keyframe_restores_it(tmpdir, monkeypatch):
    # Keyframes every few files however little they held: an idle stretch gets many, one
    # picture. Once each kept its own copy of the same picture.
    monkeypatch.setattr(keyframes, "REPLAY_FILES", 8)
    directory = str(tmpdir.join("rec"))
    _idle_recording(directory)
    index = keyframes.open_index(directory, seconds=0.1)
    pictures = set(keyframes._picture(k) for k in index.keyframes)
    folder = os.path.join(directory, keyframes.INDEX_DIR)
    stored = sorted(n for n in os.listdir(folder) if n.endswith(".kf"))
    assert len(index.keyframes) >= 8 and len(pictures) <= 3
    assert stored == sorted("%d.kf" % n for n in pictures)
    reports = []
    again = keyframes.open_index(directory, report=reports.append)
    assert reports == [] and again.keyframes == index.keyframes
    seeker = keyframes.Seeker(again.reader, again)
    for keyframe in again.keyframes:
        seeker.position = None
        got = _state_after(lambda: seeker.seek(keyframe["number"] + 1))
        want = _state_after(lambda: sessionkit.full_replay(directory, keyframe["number"] + 1))
        assert got == want, keyframe["number"]


@pytest.mark.parametrize("what, change", [
    ("a picture of another", lambda ks: ks[-1].update(picture=ks[0]["number"])),
    ("a later keyframe's", lambda ks: ks[2].update(picture=ks[-1]["number"])),
    ("not a number", lambda ks: ks[2].update(picture=True)),
])
def test_a_keyframe_naming_a_picture_not_its_own_is_refused(tmpdir, monkeypatch, what, change):
    import json
    monkeypatch.setattr(keyframes, "REPLAY_FILES", 8)
    directory = str(tmpdir.join("rec"))
    _idle_recording(directory)
    keyframes.open_index(directory, seconds=0.1)
    path = os.path.join(directory, keyframes.INDEX_DIR, "manifest")
    with open(path) as f:
        manifest = json.load(f)
    change(manifest["keyframes"])
    files.write_atomic(path, json.dumps(manifest).encode("ascii"))
    reports = []
    keyframes.open_index(directory, report=reports.append)
    assert any("keyframe index unusable (keyframe %d: picture" % k["number"] in r
               for r in reports for k in manifest["keyframes"]), reports
