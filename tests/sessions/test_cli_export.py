"""fbrec export, snapshot --at and contact-sheet against a replay from the first file."""

import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image, ImageSequence

import sessionkit
from fbrec import layout
from fbrec.recording import Reader, Writer
from tool import environment, fbrec, start_fbrec

av = pytest.importorskip("av")

W, H = 199, 121  # odd: the video codecs need even sizes, and the edge tiles are partial
EVERY = 2  # seconds between keyframes


def rgb(frame):
    rgba, (w, h) = frame
    return np.frombuffer(rgba, np.uint8).reshape(h, w, 4)[..., :3]


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("export") / "rec"
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 12))
    fbrec("index", directory, "--every", EVERY, check=0)
    return directory


@pytest.fixture(scope="module")
def replayed(rec):
    cache = {}

    def frames(scale=1.0):
        if scale not in cache:
            cache[scale] = sessionkit.frames_by_number(str(rec), scale, full_range=True)
        return cache[scale]
    return frames


def whole_at(directory, frames, seconds):
    """RGB of the last whole update by `seconds`; black before the first."""
    number = sessionkit.whole_number_at(str(directory), seconds)
    if number is None:
        return np.zeros_like(rgb(next(iter(frames.values()))))
    return rgb(frames[number])


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """The bundled synthetic session, recorded: screen-like content at a real size."""
    directory = tmp_path_factory.mktemp("session") / "rec"
    width, height, frames = sessionkit.synthetic_session(steps=5)
    # One block a file: each update starts a file, which the tests' own check can see.
    sessionkit.write_recording(str(directory), width, height, frames)
    return directory


def decode(path):
    return [picture for _, picture in decode_timed(path)]


def decode_timed(path):
    """(seconds, rgb) of every frame of a video."""
    with av.open(str(path)) as container:
        return [(float(f.time), f.to_ndarray(format="rgb24")) for f in container.decode(video=0)]


def video_seconds(path):
    with av.open(str(path)) as container:
        return container.duration / 1e6


@pytest.mark.parametrize("suffix", [".mp4", ".webm"])
def test_video_has_a_frame_per_whole_update_each_within_35_db_of_it(session, tmp_path, suffix):
    out = tmp_path / ("out" + suffix)
    fbrec("export", session, out, check=0)
    reader = Reader(str(session))
    decoded = decode_timed(out)
    whole = sessionkit.whole_numbers(str(session))
    # A frame at each whole update, black at 0 s before the first (an encoder may show the last
    # once more, to make it last to the end).
    times = [round(seconds, 3) for seconds, _ in decoded]
    assert times[0] == 0.0 and len(decoded) - len(whole) in (1, 2)
    assert times[1:1 + len(whole)] == [round(reader.time_of(n), 3) for n in whole]
    replayed = sessionkit.frames_by_number(str(session), full_range=True)
    for seconds, picture in decoded:
        want = whole_at(session, replayed, seconds)
        assert picture.shape == want.shape
        assert psnr(picture, want) >= 35, "frame at %.3f s" % seconds
    assert video_seconds(out) == pytest.approx(reader.end_seconds, abs=0.05)


def test_odd_sizes_are_padded_to_even_with_the_edge(rec, replayed, tmp_path):
    out = tmp_path / "odd.mp4"
    fbrec("export", rec, out, "--to", 4, check=0)
    decoded = decode(out)
    reader = Reader(str(rec))
    assert len(decoded) - len([n for n in sessionkit.whole_numbers(str(rec))
                               if reader.time_of(n) <= 4]) in (1, 2)
    for seconds, picture in decode_timed(out):
        assert picture.shape == (H + 1, W + 1, 3)
        want = whole_at(rec, replayed(), seconds)
        # Dense one-pixel glyphs in a small frame lose most to the halved chroma.
        assert psnr(picture[:H, :W], want) >= 30, "file %d" % number
        assert psnr(picture[H:, :W], want[H - 1:]) >= 30 and psnr(picture[:H, W:], want[:, W - 1:]) >= 30


def animation_frames(path, frame_ms):
    """Every frame of an animated image, repeated as its duration says (identical frames merge)."""
    out = []
    with Image.open(path) as image:
        for frame in ImageSequence.Iterator(image):
            frame.load()  # WebP states a frame's duration once it is read
            repeats = int(round(frame.info.get("duration", frame_ms) / frame_ms))
            out.extend([np.array(frame.convert("RGB"))] * repeats)
    return out


@pytest.mark.parametrize("target, scale", [
    ("out.gif", 1.0), ("out.png", 1.0), ("out.webp", 1.0), ("frames/", 1.0),
    ("frames/", 0.5), ("out.gif", 0.5), ("frames/", 0.75),
])
def test_animations_and_png_directories_are_exact(rec, replayed, tmp_path, target, scale):
    out = tmp_path / target
    fbrec("export", rec, os.path.join(str(tmp_path), target), "--fps", "10", "--to", "6",
          "--scale", scale, check=0)
    reader = Reader(str(rec))
    wanted = [whole_at(rec, replayed(scale), k / 10.0) for k in range(61)]
    if out.is_dir():
        names = sorted(os.listdir(out))
        assert names == ["%06d.png" % k for k in range(61)]
        got = [np.array(Image.open(out / name)) for name in names]
    else:
        got = animation_frames(out, 100)
    assert len(got) == len(wanted)
    for k, (g, w) in enumerate(zip(got, wanted)):
        assert g.shape == w.shape and np.array_equal(g, w), "frame %d" % k


@pytest.mark.parametrize("at", [2.55, 3.3, 4.0, 9.95, "end"])
def test_export_from_and_snapshot_at_equal_the_replay_with_and_without_index(rec, replayed, tmp_path, at):
    reader = Reader(str(rec))
    if at == "end":
        at = reader.end_seconds
    want = rgb(replayed()[sessionkit.whole_number_at(str(rec), at)])
    for index in ([], ["--no-index"]):
        out = tmp_path / ("from%s" % len(index))
        fbrec("export", rec, out, "--format", "frames", "--from", at, "--to", at, *index, check=0)
        assert os.listdir(out) == ["000000.png"]
        assert np.array_equal(np.array(Image.open(out / "000000.png")), want)
        shot = tmp_path / ("at%s.png" % len(index))
        fbrec("snapshot", rec, shot, "--at", at, *index, check=0)
        assert np.array_equal(np.array(Image.open(shot)), want)


# A 0.8496 s session whose last update (at 0.8006 s) falls between two ticks of 10 a second.
SHORT_TIMES, SHORT_END = [0.0, 0.25, 0.5, 0.8006], 0.8496


@pytest.fixture(scope="module")
def short(tmp_path_factory):
    directory = tmp_path_factory.mktemp("short") / "rec"
    sessionkit.write_timed_recording(str(directory), W, H, sessionkit.text_frames(W, H, 3),
                                     SHORT_TIMES, SHORT_END)
    return directory


# (output, options, the rate): each constant-rate export's ticks, then one more for the last
# picture, which no tick reaches.
@pytest.mark.parametrize("target, args, fps", [
    ("frames/", [], 10), ("out.gif", ["--fps", 10], 10), ("out.webp", ["--fps", 4], 4),
    ("out.mp4", ["--fps", 10], 10), ("followed/", ["--follow", "--fps", 10], 10),
])
def test_a_constant_rate_export_ends_on_the_last_picture(short, tmp_path, target, args, fps):
    out = os.path.join(str(tmp_path), target)
    fbrec("export", short, out, *args, check=0)
    replayed = sessionkit.frames_by_number(str(short), full_range=True)
    ticks = int(SHORT_END * fps) + 1
    wanted = [whole_at(short, replayed, k / fps) for k in range(ticks)] + [rgb(replayed[3])]
    assert not np.array_equal(wanted[-2], wanted[-1])
    if out.endswith(".mp4"):
        got = decode(out)
        assert len(got) == len(wanted)
        assert all(psnr(g[:H, :W], w) >= 30 for g, w in zip(got, wanted))
        assert video_seconds(out) == pytest.approx((ticks + 1) / fps, abs=0.01)
        return
    if os.path.isdir(out):
        names = sorted(os.listdir(out))
        assert names == ["%06d.png" % k for k in range(len(wanted))]
        got = [np.array(Image.open(os.path.join(out, name))) for name in names]
    else:
        got = animation_frames(out, 1000 // fps)
    assert len(got) == len(wanted)
    for k, (g, w) in enumerate(zip(got, wanted)):
        assert np.array_equal(g, w), "frame %d" % k


def test_the_end_a_refusal_names_is_taken(short, tmp_path):
    shot = tmp_path / "end.png"
    refused = fbrec("snapshot", short, shot, "--at", 1, check=1)
    end = re.search(r"past the end of the recording \((\S+) s\)", refused.stderr).group(1)
    assert float(end) == Reader(str(short)).end_seconds == SHORT_END
    fbrec("snapshot", short, shot, "--at", end, check=0)
    assert np.array_equal(np.array(Image.open(shot)),
                          rgb(sessionkit.full_replay(str(short), 3, full_range=True)))


def test_grey_and_crop_black(tmp_path):
    directory = tmp_path / "bordered"
    border = 20
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 3, black_left_px=border))
    reader = Reader(str(directory))
    out = tmp_path / "grey"
    fbrec("export", directory, "%s/" % out, "--fps", 5, "--from", 1.5, "--grey", "--crop-black",
          check=0)
    names = sorted(os.listdir(out))
    for k in (0, len(names) - 1):
        number = sessionkit.whole_number_at(str(directory), 1.5 + k / 5.0)
        frame = rgb(sessionkit.full_replay(str(directory), number)) if number is not None \
            else np.zeros((H, W, 3), np.uint8)
        grey = sessionkit.grey_shown(frame)
        got = np.array(Image.open(out / names[k]))
        assert got.shape == (H, W - border, 3)
        assert np.array_equal(got, grey[:, border:]), names[k]


def test_contact_sheet_shows_evenly_spaced_frames_with_captions(rec, replayed, tmp_path):
    out = tmp_path / "sheet.png"
    fbrec("contact-sheet", rec, out, "--grid", "3x2", "--scale", "0.5", check=0)
    sheet = np.array(Image.open(out).convert("RGB"))
    reader = Reader(str(rec))
    duration = reader.end_seconds
    thumb_w, thumb_h = (W * 8 + 15) // 16, (H * 8 + 15) // 16
    gap, caption = 4, 14
    assert sheet.shape == (gap + 2 * (thumb_h + caption + gap), gap + 3 * (thumb_w + gap), 3)
    for i in range(6):
        x = gap + (i % 3) * (thumb_w + gap)
        y = gap + (i // 3) * (thumb_h + caption + gap)
        want = whole_at(rec, replayed(0.5), duration * i / 5)
        assert np.array_equal(sheet[y:y + thumb_h, x:x + thumb_w], want), "thumbnail %d" % i
        assert sheet[y + thumb_h:y + thumb_h + caption, x:x + thumb_w].max() > 200  # the time
    again = fbrec("contact-sheet", rec, out, check=1)
    assert again.stderr == "fbrec contact-sheet: %s: exists (--force overwrites it)\n" % out


def test_follow_exports_a_recording_as_it_is_written(tmp_path):
    directory = str(tmp_path / "live")
    frames = sessionkit.text_frames(W, H, 4)
    from fbrec.stream import Encoder
    encoder = Encoder(W, H)
    stream = b"".join(encoder.update(f) for f in frames)
    chunks = [stream[i:i + 512] for i in range(0, len(stream), 512)]
    writer = Writer(directory, W, H)
    writer.append(chunks[0])
    out = tmp_path / "followed"
    refused = fbrec("export", directory, "%s/" % out, check=1)
    assert "being recorded (%s is held); --follow" % os.path.join(directory, "lock") in refused.stderr
    follower = start_fbrec("export", directory, "%s/" % out, "--follow", "--fps", "20")

    def write_rest():
        for chunk in chunks[1:]:
            time.sleep(0.03)  # about 2 s in all: the head file's seconds change on the way
            writer.append(chunk)
        writer.close()
    feeder = threading.Thread(target=write_rest)
    feeder.start()
    stdout, stderr = follower.communicate(timeout=60)
    feeder.join()
    assert follower.returncode == 0, stderr
    names = sorted(os.listdir(out))
    reader = Reader(directory)
    # Frames follow the recorded clock, to the end the writer closed at, and one more where
    # the last tick falls short of the last picture.
    ticks = int(reader.end_seconds * 20 + 1e-9) + 1
    number = sessionkit.whole_number_at(directory, reader.end_seconds)
    assert len(names) == ticks + (sessionkit.whole_number_at(directory, (ticks - 1) / 20.0) != number)
    final = np.array(Image.open(out / names[-1]))
    assert np.array_equal(final, rgb(sessionkit.full_replay(directory, number, full_range=True)))


def _bad(tmp_path, rec):
    existing = tmp_path / "exists.mp4"
    existing.write_bytes(b"keep me")
    empty = tmp_path / "empty"
    empty.mkdir()
    return [
        ([rec, existing], 1, "%s: exists (--force overwrites it)" % existing),
        ([rec, tmp_path / "out.avi"], 2, "unknown output suffix .avi"),
        # A name without a suffix, or "-", once wrote a directory of PNG files without a word.
        ([rec, tmp_path / "clip"], 2, "clip: no output suffix (known: .mp4 .mkv .webm .gif "
                                      ".png .webp; a directory of PNG files: a name ending in / "
                                      "or --format frames)"),
        ([rec, "-"], 2, "-: no export to stdout (known: .mp4"),
        ([rec, "-", "--format", "frames"], 2, "-: no export to stdout"),
        ([empty, tmp_path / "a.mp4"], 1, "not a recording"),
        ([rec, tmp_path / "b.mp4", "--from", 5, "--to", 2], 2, "--to 2 is before --from 5"),
        ([rec, tmp_path / "c.mp4", "--from", 1000], 1, "is past the end"),
        ([rec, tmp_path / "d.mp4", "--scale", 0.01], 2, "must be from 0.0625 to 1"),
    ] + [([rec, tmp_path / "e.mp4", "--threads", value], 2, "not a thread count from 1 to 64")
         for value in ("0", "-1", "65", "2.5", "many", "")]


def test_bad_input_gives_one_line_and_its_status(rec, tmp_path):
    for argv, status, message in _bad(tmp_path, rec):
        done = fbrec("export", *argv, check=status)
        assert message in done.stderr, (argv, done.stderr)
        lines = done.stderr.strip().splitlines()
        assert len(lines) == 1 or lines[0].startswith("usage:"), done.stderr  # argparse's own
    assert (tmp_path / "exists.mp4").read_bytes() == b"keep me"
    assert not os.path.exists("-") and not (tmp_path / "clip").exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(layout.TEMP_PREFIX)]


def test_a_damaged_file_is_named_and_passed_over(tmp_path):
    directory = tmp_path / "damaged"
    reader = sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 6))
    middle = reader.first + reader.count // 2
    sessionkit.damage(str(directory), middle, "short")
    out = tmp_path / "out"
    done = fbrec("export", directory, out, "--format", "frames", check=3)  # made, a file passed over
    damaged = layout.data_path(str(directory), middle)
    lines = [line for line in done.stderr.splitlines() if damaged in line]
    assert lines == ["passed over %s: truncated: 10 bytes, less than the 16-byte chunk header" % damaged]
    assert len(os.listdir(out)) == int(reader.end_seconds * 10 + 1e-9) + 1  # ten a second
    last = np.array(Image.open(out / ("%06d.png" % (reader.count - 1))))
    assert np.array_equal(last, rgb(sessionkit.full_replay(str(directory), reader.first + reader.count - 1, full_range=True)))


def test_a_missing_extra_names_what_to_install(rec, tmp_path):
    # None in sys.modules makes `import av` fail as if the package were not installed.
    script = "import sys; sys.modules['av'] = None; from fbrec.cli import main; sys.exit(main())"
    done = subprocess.run([sys.executable, "-c", script, "export", str(rec), str(tmp_path / "x.mp4")],
                          env=environment(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == 'fbrec export: this needs av: pip install ".[video]" (or pip install av)\n'
    assert not os.listdir(tmp_path)


def test_encoder_busy_time_counts_overlapping_work_once():
    # The converters run side by side: summing each job's time would overstate the encoder's
    # share and hide the time the rest of the export adds.
    from fbrec.cli.encoders import BusyClock
    now = [0.0]
    busy = BusyClock(clock=lambda: now[0])
    inside = {name: threading.Event() for name in "ab"}
    release = {name: threading.Event() for name in "ab"}

    def job(name):
        inside[name].set()
        release[name].wait(10)

    threads = {name: threading.Thread(target=busy.run, args=(job, name)) for name in "ab"}
    for name, start in (("a", 0.0), ("b", 1.0)):
        now[0] = start
        threads[name].start()
        assert inside[name].wait(10)
    for name, end in (("a", 2.0), ("b", 3.0)):
        now[0] = end
        release[name].set()
        threads[name].join(10)
    assert busy.seconds == 3.0

    def fails():
        now[0] = 6.0
        raise KeyboardInterrupt
    now[0] = 5.0
    with pytest.raises(KeyboardInterrupt):
        busy.run(fails)
    assert busy.seconds == 4.0 and busy.running == 0


# A screen left still for 7 hours: 2^31 ticks of the videos' 1/90000 s clock pass after
# 6.63 h, the most that MP4 can keep between two frames. (update times, end), in seconds.
SEVEN_HOURS = 7 * 3600.0
STILL = {"idle tail": ((0.0, 1.0), 1.0 + SEVEN_HOURS),
         "idle gap": ((0.0, 1.0, 1.0 + SEVEN_HOURS), 2.0 + SEVEN_HOURS)}


@pytest.fixture(scope="module", params=sorted(STILL))
def still(request, tmp_path_factory):
    """A recording whose times file holds hours of stillness, written on a clock set by hand."""
    from fbrec.stream import Encoder
    from frames import FakeClock
    times, end = STILL[request.param]
    directory = str(tmp_path_factory.mktemp("still") / "rec")
    clock, encoder = FakeClock(), Encoder(W, H)
    with Writer(directory, W, H, clock=clock) as writer:
        for at, frame in zip(times, sessionkit.text_frames(W, H, len(times) - 1)):
            clock.now = 1000.0 + at
            writer.append(encoder.update(frame))
        clock.now = 1000.0 + end
    return directory, times, end


@pytest.mark.parametrize("suffix", [".mp4", ".mkv", ".webm"])
def test_a_picture_still_for_hours_lasts_its_hours_in_every_video(still, tmp_path, suffix):
    directory, times, end = still
    out = tmp_path / ("still" + suffix)
    fbrec("export", directory, out, check=0)
    with av.open(str(out)) as container:
        frames = [(float(f.time), f.to_ndarray(format="rgb24")) for f in container.decode(video=0)]
        duration = container.duration / 1e6
    assert duration == pytest.approx(end, abs=0.05)
    # Each update where it was recorded, the still picture sent again in between.
    shown = [t for t, _ in frames]
    assert all(t in shown for t in times), shown
    assert all(later - earlier <= 3600.0 for earlier, later in zip(shown, shown[1:] + [end]))
    last = rgb(sessionkit.full_replay(directory, Reader(directory).numbers[-1], full_range=True)).astype(int)
    for seconds, picture in frames:
        if seconds >= times[-1]:
            assert np.abs(picture[:H, :W].astype(int) - last).mean() < 8, seconds  # lossy


@pytest.mark.parametrize("out, fps", [("followed", ["--fps", "10", "--format", "frames"]), ("followed.gif", [])],
                         ids=["frames at a rate", "a frame a change"])
def test_follow_goes_on_past_files_a_rolling_window_removes(tmp_path, out, fps):
    # record --keep removes the recording's first files as it goes: --follow once failed as
    # soon as it did, and wrote nothing. Times count from the file first when it began.
    from fbrec.stream import Encoder
    from frames import FakeClock, rgba_of
    directory = str(tmp_path / "rolling")
    frames = sessionkit.text_frames(W, H, 30)
    encoder, clock = Encoder(W, H), FakeClock()
    writer = Writer(directory, W, H, keep_seconds=3, clock=clock)
    writer.append(encoder.update(frames[0]))
    writer.sync()
    follower = start_fbrec("export", directory, tmp_path / out, "--follow", *fps)
    for frame in frames[1:]:
        time.sleep(0.1)  # half a second on the recorded clock: the export polls every 0.2 s
        clock.now += 0.5
        writer.append(encoder.update(frame))
    clock.now += 0.5
    writer.close()
    _, stderr = follower.communicate(timeout=60)
    assert follower.returncode == 0, stderr
    assert Reader(directory).first > 20  # the window did move on
    last = np.frombuffer(rgba_of(frames[-1], full_range=True), np.uint8).reshape(H, W, 4)[..., :3]
    if fps:
        names = sorted(os.listdir(str(tmp_path / out)))
        assert len(names) == int(15.5 * 10) + 1  # to the close, 15.5 s from the first file
        pictures = [np.array(Image.open(tmp_path / out / name)) for name in names]
    else:
        with Image.open(str(tmp_path / out)) as gif:
            pictures = [np.array(f.convert("RGB")) for f in ImageSequence.Iterator(gif)]
            assert sum(f.info["duration"] for f in ImageSequence.Iterator(gif)) == 15500
        assert len(pictures) == len(frames)
    assert np.array_equal(pictures[-1], last)
