"""Time-true sessions end to end: a source with updates at known times, recorded by `fbrec
record` over loopback (and a real X screen changed at known times), exported, snapshotted and
described on the recorder's clock; a recorder killed at random moments."""

import json
import os
import random
import socket
import struct
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

from fbrec.live import greeting
from fbrec.recording import Reader
from fbrec.stream import Encoder, replicated565, rgb565
from tool import fbrec, info, start_fbrec, start_server

av = pytest.importorskip("av")

W, H = 320, 240
# (seconds from the first piece, colour) of each whole-screen update; each goes out in three
# pieces PIECE_SECONDS apart, so it has fully arrived 2 * PIECE_SECONDS after its start.
UPDATES = [(0.0, rgb565(200, 40, 40)), (1.5, rgb565(40, 200, 40)), (3.0, rgb565(40, 40, 200)),
           (3.6, rgb565(230, 230, 40)), (5.0, rgb565(40, 220, 220))]
PIECE_SECONDS = 0.15
END_SECONDS = 6.5
SLACK = 0.25  # the recorder's clock against the sender's schedule, and loopback latency


def _frame(colour):
    # The first pixel of each tile a shade off, so that every tile is a raw record: updates
    # are large and their records straddle the pieces and the recorded files.
    words = [colour] * (W * H)
    for y in range(0, H, 16):
        for x in range(0, W, 16):
            words[y * W + x] = colour ^ 1
    return struct.pack("<%dH" % len(words), *words)


# The pixels that carry an update's colour (all but the first of each tile).
_SAME = np.ones((H, W), bool)
_SAME[::16, ::16] = False


def _serve_schedule(listener):
    connection, _ = listener.accept()
    encoder = Encoder(W, H)
    try:
        started = time.time()
        connection.sendall(greeting(W, H))
        for at, colour in UPDATES:
            update = encoder.update(_frame(colour))
            third = len(update) // 3
            pieces = [update[:third], update[third:2 * third], update[2 * third:]]
            for i, piece in enumerate(pieces):
                time.sleep(max(0.0, started + at + i * PIECE_SECONDS - time.time()))
                connection.sendall(piece)
        time.sleep(max(0.0, started + END_SECONDS - time.time()))
    finally:
        connection.close()
        listener.close()


@pytest.fixture(scope="module")
def scheduled(tmp_path_factory):
    """A recording by `fbrec record` of the scheduled updates, sent over loopback."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    url = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
    sender = threading.Thread(target=_serve_schedule, args=(listener,))
    sender.start()
    directory = tmp_path_factory.mktemp("scheduled") / "rec"
    fbrec("record", url, directory, check=0, timeout=30)
    sender.join()
    return directory


def _colour(word):
    return np.frombuffer(replicated565(word), np.uint8)[:3]


def _allowed(seconds):
    """Indices of the updates a picture of `seconds` may show (None: black, before any)."""
    complete = [at + 2 * PIECE_SECONDS for at, _ in UPDATES]
    latest = max([i for i, c in enumerate(complete) if c <= seconds] or [None],
                 key=lambda i: -1 if i is None else i)
    allowed = {latest}
    for i, c in enumerate(complete):
        if abs(seconds - c) < SLACK:
            allowed.update({i, i - 1 if i else None})
    return allowed


def _check_picture(rgb, seconds, tolerance=0):
    """The picture is one update, whole (one colour), and the one scheduled by `seconds`."""
    flat = rgb[_SAME].astype(np.int32)
    mean = flat.mean(axis=0)
    assert np.abs(flat - mean).max() <= tolerance + 2, "torn at %.3f s" % seconds
    shown = [i for i, (_, c) in enumerate(UPDATES) if np.abs(_colour(c) - mean).max() <= tolerance + 2]
    if np.abs(mean).max() <= tolerance + 2:
        shown = [None]
    assert shown and shown[0] in _allowed(seconds), (seconds, shown, _allowed(seconds))


def test_info_gives_the_recorded_clock_updates_and_activity(scheduled):
    report = json.loads(fbrec("info", scheduled, "--json", "--idle", 1, check=0).stdout)
    assert report["clock"] == "recorded" and report["times_problem"] is None
    assert report["updates"] == len(UPDATES)
    assert report["duration"] == pytest.approx(END_SECONDS, abs=SLACK)
    assert report["start_utc"].endswith("Z")
    spans = report["activity"]["spans"]
    # Every update is a span of its own but the two 0.6 s apart; idle after the last.
    assert len(spans) == 4 and spans[0]["from"] == 0.0
    assert [s["from"] for s in spans[1:]] == pytest.approx([1.5, 3.0, 5.0], abs=SLACK)
    assert report["activity"]["idle_seconds"] == pytest.approx(
        END_SECONDS - 4 * 2 * PIECE_SECONDS - 0.6, abs=2 * SLACK)


def test_every_exported_png_shows_the_update_scheduled_by_its_time(scheduled, tmp_path):
    out = tmp_path / "frames"
    fbrec("export", scheduled, out, "--format", "frames", "--fps", 10, check=0)
    names = sorted(os.listdir(out))
    assert len(names) == int(Reader(str(scheduled)).end_seconds * 10 + 1e-9) + 1
    for k, name in enumerate(names):
        _check_picture(np.array(Image.open(out / name)), k / 10.0)


def test_every_mp4_frame_shows_its_update_whole_and_the_video_lasts_to_the_end(scheduled, tmp_path):
    out = tmp_path / "clip.mp4"
    fbrec("export", scheduled, out, check=0)
    with av.open(str(out)) as container:
        frames = [(float(f.time), f.to_ndarray(format="rgb24")) for f in container.decode(video=0)]
        duration = container.duration / 1e6
    # Black before the first update had arrived, one frame per update (an encoder may show the
    # last once more, to make it last to the end).
    assert len(frames) - len(UPDATES) in (1, 2)
    for seconds, rgb in frames:
        _check_picture(rgb, seconds, tolerance=12)
    assert duration == pytest.approx(Reader(str(scheduled)).end_seconds, abs=0.05)
    with open(str(out), "rb") as f:
        head = f.read(64 * 1024)
    assert head.find(b"moov") < head.find(b"mdat")  # the index first: a browser plays at once


# Before the first update has fully arrived (0 s and inside its pieces) the screen is black.
@pytest.mark.parametrize("at", [0, PIECE_SECONDS, 1.2, 3.0 + 1.5 * PIECE_SECONDS, 4.5, 6.4])
def test_snapshot_shows_the_last_whole_update_by_its_time(scheduled, tmp_path, at):
    shot = tmp_path / "at.png"
    fbrec("snapshot", scheduled, shot, "--at", at, check=0)
    picture = np.array(Image.open(shot))
    assert picture.shape == (H, W, 3)
    _check_picture(picture, at)


def test_idle_gaps_cut_to_the_limit(scheduled, tmp_path):
    out = tmp_path / "cut.mp4"
    done = fbrec("export", scheduled, out, "--idle-limit", 0.5, check=0)
    with av.open(str(out)) as container:
        times = [float(f.time) for f in container.decode(video=0)]
        duration = container.duration / 1e6
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) <= 0.5 + 0.01 and duration < END_SECONDS - 1.5, (times, duration)
    assert "frames" in done.stdout


@pytest.mark.parametrize("args, message", [
    (["snapshot", "{rec}", "{tmp}/a.png", "--at", 99], "--at 99 is past the end of the recording"),
    (["export", "{rec}", "{tmp}/b.mp4", "--from", 99], "--from 99 is past the end of the recording"),
    (["export", "{rec}", "{tmp}/c.mp4", "--to", 99], "--to 99 is past the end of the recording"),
])
def test_out_of_range_times_are_refused(scheduled, tmp_path, args, message):
    args = [str(a).format(rec=scheduled, tmp=tmp_path) for a in args]
    done = fbrec(*args, check=1)
    assert message in done.stderr


def _without_preload():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def test_a_real_screen_changed_at_known_times(tmp_path):
    """Xvfb's root window set to a colour at known times by xsetroot, served and recorded."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "320x240x24"], pass_fds=[write_end],
                            env=_without_preload(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = ":" + f.readline().strip()
    env = dict(_without_preload(), DISPLAY=display)
    colours = [("#c02020", (192, 32, 32)), ("#20c020", (32, 192, 32)), ("#2020c0", (32, 32, 192))]
    try:
        subprocess.check_call(["xsetroot", "-solid", "#000000"], env=env)
        # The root window alone, whole: X's cursor at its middle left out.
        server, url = start_server("screen" + display, "--fps", 20, "--frames", 120, "--no-pointer")
        recorder = start_fbrec("record", url, tmp_path / "rec")
        time.sleep(1.0)
        changed = []
        for name, _ in colours:
            subprocess.check_call(["xsetroot", "-solid", name], env=env)
            changed.append(time.time())
            time.sleep(1.2)
        _, stderr = recorder.communicate(timeout=30)
        assert recorder.returncode == 0, stderr
        server.wait(10)
    finally:
        xvfb.terminate()
        xvfb.wait(10)
    report = info(tmp_path / "rec")
    assert report["clock"] == "recorded"
    reader = Reader(str(tmp_path / "rec"))
    at = [t - reader.start_utc for t in changed]  # the changes on the recording's clock
    for i, (_, rgb) in enumerate(colours):
        for offset in (0.4, 1.0):
            shot = tmp_path / ("shot%d.png" % i)
            fbrec("snapshot", tmp_path / "rec", shot, "--at", at[i] + offset, "--force", check=0)
            picture = np.array(Image.open(shot)).reshape(-1, 3).astype(np.int32)
            # The root window, whole, in the colour set (RGB565 keeps the top bits).
            assert np.abs(picture - rgb).max() <= 8, (i, offset, picture.mean(axis=0))
        shot = tmp_path / "before.png"
        fbrec("snapshot", tmp_path / "rec", shot, "--at", max(at[i] - 0.3, 0), "--force", check=0)
        before = np.array(Image.open(shot)).reshape(-1, 3).astype(np.int32)
        assert np.abs(before - rgb).max() > 100, i  # not yet


def test_a_killed_recorder_leaves_exact_times_and_whole_pictures(tmp_path):
    """A few of the trials that bench/kill_recorder.py runs fifty times."""
    import sys
    bench = os.path.join(os.path.dirname(__file__), "..", "..", "bench")
    sys.path.insert(0, os.path.abspath(bench))
    try:
        import kill_recorder
    finally:
        sys.path.pop(0)
    for trial in range(3):
        problems = kill_recorder.trial(str(tmp_path / ("t%d" % trial)), random.Random(trial))
        assert problems == [], problems


def test_the_bare_layout_plays_exports_and_passes_info_as_before(tmp_path):
    """A recording written by a plain script (data files and the head file, no times file)."""
    import sessionkit
    directory = str(tmp_path / "plain")
    encoder = Encoder(W, H)
    stream = b"".join(encoder.update(_frame(colour)) for _, colour in UPDATES)
    count = sessionkit.write_bare_recording(directory, W, H, stream, 4096, 10)
    report = info(directory)
    assert report["clock"] == "even" and report["times_problem"] is None
    assert report["updates"] == len(UPDATES) and report["present"] == count
    table = fbrec("info", directory, check=0).stdout
    assert "even spread over the head's seconds (no times file)" in table
    # Files spread evenly over the head's 10 s; the end is the last file.
    out = tmp_path / "plain.mp4"
    fbrec("export", directory, out, check=0)
    with av.open(str(out)) as container:
        last = [f.to_ndarray(format="rgb24") for f in container.decode(video=0)][-1]
    reader = Reader(directory)
    assert reader.end_seconds == pytest.approx((count - 1) * 10.0 / count)
    assert np.abs(last[_SAME].astype(np.int32) - _colour(UPDATES[-1][1])).max() <= 14
    shot = tmp_path / "mid.png"
    fbrec("snapshot", directory, shot, "--at", 5, check=0)
    picture = np.array(Image.open(shot))
    assert len(np.unique(picture[_SAME].reshape(-1, 3), axis=0)) == 1  # one update, whole


def test_info_fails_on_a_times_file_that_does_not_fit_the_files(scheduled, tmp_path):
    import shutil
    from fbrec import layout
    copy = tmp_path / "copy"
    shutil.copytree(str(scheduled), str(copy))
    path = layout.times_path(str(copy))
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:24])  # the preamble only: no file has its time
    done = fbrec("info", copy, check=3)  # damage: as for a damaged file
    assert "even spread over the head's seconds: %s: no time for" % path in done.stdout
