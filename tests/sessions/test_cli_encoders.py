"""The encoders fed pictures, times and changed rectangles directly: what each file holds when
decoded by an independent decoder (PyAV, Pillow), and the conversion paths against their
reference."""

import io
import os
import subprocess

import numpy as np
import pytest
from PIL import Image, ImageSequence

import fbext
from fbrec.cli import encoders, yuv

av = pytest.importorskip("av")

W, H = 199, 121  # odd: padded to even in the videos, partial blocks at the edges


def pictures(count, seed=1, colours=40):
    """count RGBA pictures, each the one before with a rectangle or two redrawn, and those
    rectangles; the first is drawn whole (rects None)."""
    rng = np.random.default_rng(seed)
    palette = rng.integers(0, 256, (colours, 3), dtype=np.uint8)
    picture = np.full((H, W, 4), 255, np.uint8)
    picture[..., :3] = palette[rng.integers(0, colours, (H // 8 + 1, W // 8 + 1))].repeat(8, 0).repeat(8, 1)[:H, :W]
    out = [(picture.copy(), None)]
    for _ in range(count - 1):
        rects = []
        for _ in range(rng.integers(1, 3)):
            x, y = int(rng.integers(0, W - 1)), int(rng.integers(0, H - 1))
            w, h = int(rng.integers(1, W - x + 1)), int(rng.integers(1, min(40, H - y) + 1))
            picture[y:y + h, x:x + w, :3] = palette[rng.integers(0, colours)]
            rects.append((x, y, w, h))
        out.append((picture.copy(), rects))
    return out


def planes_of(frame):
    return [np.array(p) for p in yuv.plane_arrays(frame)]


@pytest.mark.parametrize("size", [(W, H), (64, 48), (1, 1), (3, 2), (2, 5)])
def test_changed_rectangles_give_the_planes_of_a_whole_conversion(size):
    width, height = size
    rng = np.random.default_rng(width * 100 + height)
    whole = av.VideoFrame(width + width % 2, height + height % 2, "yuv420p")
    paths = {name: av.VideoFrame(whole.width, whole.height, "yuv420p")
             for name in ("numpy", "module", "module, rows of a wider image")}
    wider = np.zeros((height + 3, width + 5, 4), np.uint8)
    first = True
    for _ in range(6):
        x, y = int(rng.integers(0, width)), int(rng.integers(0, height))
        rect = (x, y, int(rng.integers(1, width - x + 1)), int(rng.integers(1, height - y + 1)))
        if first:
            rect, first = (0, 0, width, height), False
        wider[2 + rect[1]:2 + rect[1] + rect[3], 3 + rect[0]:3 + rect[0] + rect[2]] = rng.integers(
            0, 256, (rect[3], rect[2], 4), dtype=np.uint8)
        picture = wider[2:2 + height, 3:3 + width]
        packed = np.ascontiguousarray(picture)
        yuv.convert_rect(packed, yuv.plane_arrays(whole), (0, 0, width, height))
        yuv.convert_rect(picture, yuv.plane_arrays(paths["numpy"]), rect)
        yuv.convert_rect_native(fbext.rgbaToYUV420, packed, paths["module"], rect)
        yuv.convert_rect_native(fbext.rgbaToYUV420, picture, paths["module, rows of a wider image"], rect)
        want = planes_of(whole)
        for name, frame in paths.items():
            for got, plane in zip(planes_of(frame), want):
                assert np.array_equal(got, plane), name


def decode_video(path):
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        context = stream.codec_context
        tags = (context.color_primaries, context.color_trc, context.colorspace, context.color_range)
        frames = [(float(f.pts * f.time_base), f.to_ndarray(format="rgb24")) for f in container.decode(video=0)]
        return frames, container.duration / 1e6, tags


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


@pytest.mark.parametrize("suffix, tick", [(".mp4", 1 / 90000.0), (".mkv", 0.001), (".webm", 0.001)])
def test_videos_hold_a_frame_per_change_at_its_time_and_last_to_the_end(tmp_path, suffix, tick):
    out = str(tmp_path / ("v" + suffix))
    times = [0.0, 0.35, 0.3501, 1.7, 2.25]
    shots = pictures(len(times))
    encoder = encoders.open_encoder(out, (W, H))
    for t, (picture, rects) in zip(times, shots):
        encoder.add(picture, t, rects)
        encoder.add(picture, t + 0.1, [])  # nothing changed: no frame
    encoder.finish(3.0)
    frames, duration, tags = decode_video(out)
    assert [t for t, _ in frames] == pytest.approx(times, abs=tick)
    assert duration == pytest.approx(3.0, abs=tick)
    assert tags == (yuv.BT709, yuv.BT709, yuv.BT709, yuv.LIMITED_RANGE)
    for (_, got), (picture, _) in zip(frames, shots):
        assert psnr(got[:H, :W], picture[..., :3]) >= 30
    if suffix == ".mp4":
        data = open(out, "rb").read()
        assert data.index(b"moov") < data.index(b"mdat")  # the index first


COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
           (255, 255, 255), (128, 128, 128), (0, 0, 0), (200, 120, 40)]


@pytest.mark.parametrize("suffix", [".mp4", ".webm"])
def test_video_colours_decode_back_by_the_tags(tmp_path, suffix):
    # The decoder converts back to RGB by the stream's tags: a matrix or range other than the
    # one converted with would be off by 10 to 40 levels on these saturated colours.
    out = str(tmp_path / ("c" + suffix))
    picture = np.full((64, 40 * len(COLOURS), 4), 255, np.uint8)
    for k, colour in enumerate(COLOURS):
        picture[:, 40 * k:40 * (k + 1), :3] = colour
    encoder = encoders.open_encoder(out, picture.shape[1::-1])
    encoder.add(picture, 0.0, None)
    encoder.finish(0.5)
    (_, got), = decode_video(out)[0]
    for k, colour in enumerate(COLOURS):
        inside = got[8:56, 40 * k + 8:40 * k + 32].reshape(-1, 3).astype(int)
        assert np.abs(inside.mean(axis=0) - colour).max() <= 2.5, colour


def test_a_constant_rate_video_has_a_frame_at_every_tick(tmp_path):
    out = str(tmp_path / "v.mp4")
    shots = pictures(3)
    encoder = encoders.open_encoder(out, (W, H), fps=10)
    for k in range(12):
        picture, rects = shots[min(k // 4, 2)]
        encoder.add(picture, k / 10.0, rects if k % 4 == 0 else [])
    encoder.finish(1.2)
    frames, duration, _ = decode_video(out)
    assert [t for t, _ in frames] == pytest.approx([k / 10.0 for k in range(12)], abs=1e-4)
    assert duration == pytest.approx(1.2, abs=1e-4)


def animation(path):
    """(duration in ms, RGB array) of each frame as Pillow decodes it."""
    out = []
    with Image.open(path) as image:
        for frame in ImageSequence.Iterator(image):
            rgb = np.array(frame.convert("RGB"))  # WebP tells a frame's duration once it is read
            out.append((frame.info["duration"], rgb))
    return out


@pytest.mark.parametrize("suffix, units_ms", [(".gif", 10), (".png", 1), (".webp", 1)])
def test_animations_are_exact_with_durations_that_add_up_to_the_end(tmp_path, suffix, units_ms):
    out = str(tmp_path / ("a" + suffix))
    times = [0.0, 0.333, 0.3333, 0.3334, 0.667, 1.0, 1.005, 1.2]  # 0.3333 to 1.005: merged, 20 ms apart or less
    shots = pictures(len(times))
    encoder = encoders.open_encoder(out, (W, H))
    for t, (picture, rects) in zip(times, shots):
        encoder.add(picture, t, rects)
        encoder.add(picture, t + 0.001, [])
    encoder.finish(1.2345)
    got = animation(out)
    shown = [0, 3, 4, 6, 7]  # the pictures that begin a frame; merged ones show the later
    assert len(got) == len(shown)
    for (_, picture), k in zip(got, shown):
        assert np.array_equal(picture, shots[k][0][..., :3]), "picture %d" % k
    starts = [0.0, 0.333, 0.667, 1.0, 1.2, 1.2345]
    want = [int(round(b * 1000 / units_ms)) - int(round(a * 1000 / units_ms)) for a, b in zip(starts, starts[1:])]
    assert [d for d, _ in got] == [w * units_ms for w in want]


@pytest.mark.parametrize("suffix, longest_ms, units_ms", [(".gif", 655350, 10), (".png", 65535000, 1),
                                                         (".webp", 16777215, 1)])
def test_a_stretch_longer_than_a_frame_can_last_goes_on_in_more_frames(tmp_path, suffix, longest_ms, units_ms):
    out = str(tmp_path / ("long" + suffix))
    shots = pictures(2)
    gap = 2.5 * longest_ms / 1000.0
    encoder = encoders.open_encoder(out, (W, H))
    encoder.add(shots[0][0], 0.0, None)
    encoder.add(shots[1][0], gap, shots[1][1])
    encoder.finish(gap + 1.0)
    got = animation(out)
    durations = [d for d, _ in got]
    assert len(got) == 4 and max(durations) <= longest_ms
    # The whole is exact; APNG says so long a delay in whole seconds, the next frame makes up for it.
    assert sum(durations) == round((gap + 1.0) * 1000 / units_ms) * units_ms
    for duration, picture in got[:-1]:
        assert np.array_equal(picture, shots[0][0][..., :3])
    assert np.array_equal(got[-1][1], shots[1][0][..., :3])


def test_a_gif_frame_of_many_colours_is_quantised_and_stays_close(tmp_path):
    out = str(tmp_path / "many.gif")
    ramp = np.zeros((H, W, 4), np.uint8)
    ramp[..., 0] = np.linspace(0, 255, W, dtype=np.uint8)[None, :]
    ramp[..., 1] = np.linspace(0, 255, H, dtype=np.uint8)[:, None]
    ramp[..., 2] = 90
    encoder = encoders.open_encoder(out, (W, H))
    encoder.add(ramp, 0.0, None)
    encoder.finish(1.0)
    assert encoder.quantised
    (duration, picture), = animation(out)
    assert duration == 1000 and psnr(picture, ramp[..., :3]) >= 35


def test_a_png_directory_writes_an_unchanged_picture_as_the_same_file(tmp_path):
    out = str(tmp_path / "frames")
    shots = pictures(3)
    encoder = encoders.open_encoder(out + os.sep, (W, H))
    order = [0, None, 1, None, None, 2]
    for k, shot in enumerate(order):
        if shot is None:
            encoder.add(shots[last][0], k / 10.0, [])
        else:
            last = shot
            encoder.add(shots[shot][0], k / 10.0, shots[shot][1])
    encoder.finish(0.6)
    names = sorted(os.listdir(out))
    assert names == ["%06d.png" % k for k in range(6)]
    data = [open(os.path.join(out, name), "rb").read() for name in names]
    assert data[1] == data[0] and data[3] == data[4] == data[2]
    for k, shot in enumerate([0, 0, 1, 1, 1, 2]):
        assert np.array_equal(np.array(Image.open(io.BytesIO(data[k]))), shots[shot][0][..., :3])


@pytest.fixture
def full_disk(tmp_path):
    """A 256 KiB file system that a filler fills (root may mount one)."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                      capture_output=True).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (mount / "filler").write_bytes(b"\0" * (256 * 1024))
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("command, out", [
    ("export", "clip.mp4"), ("export", "clip.mkv"), ("export", "clip.gif"),
    ("export", "clip.png"), ("export", "clip.webp"), ("export", "frames/"),
    ("snapshot", "still.png"), ("contact-sheet", "sheet.png"),
])
def test_a_full_disk_is_named_with_the_output(tmp_path, full_disk, command, out):
    # Pillow and PyAV raise the system's error naming no file, or a temporary one.
    import sessionkit
    from tool import fbrec
    rec = str(tmp_path / "rec")
    sessionkit.write_recording(rec, 199, 121, sessionkit.text_frames(199, 121, 8))
    target = os.path.join(str(full_disk), out)
    done = fbrec(command, rec, target, check=1)
    assert done.stderr.splitlines()[-1] == "fbrec %s: %s: No space left on device" % (command, target)
    assert sorted(os.listdir(str(full_disk))) == ["filler"]  # nothing half written left
