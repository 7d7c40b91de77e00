"""The commands on recordings made from image, video and synthetic sources: damage, time
limits, retention."""

import os
import struct

import av
import numpy
import pytest
from PIL import Image

from fbrec import layout

from tool import fbrec, info, start_server

SIZE = (64, 48)


def expanded(rgb):
    """An RGB picture reduced to RGB565 and expanded again the way the decoder does."""
    return rgb & numpy.array([0xF8, 0xFC, 0xF8], dtype=numpy.uint8)


@pytest.fixture
def pictures(tmp_path):
    """Eight random pictures in a folder; every tile of the last differs from the one before."""
    rng = numpy.random.default_rng(4)
    folder = tmp_path / "pictures"
    folder.mkdir()
    images = [rng.integers(0, 256, (SIZE[1], SIZE[0], 3), dtype=numpy.uint8) for _ in range(8)]
    for i, rgb in enumerate(images):
        Image.fromarray(rgb).save(folder / ("%02d.png" % i))
    return folder, images[-1]


def test_passed_over_files_are_named_and_the_frame_still_comes(tmp_path, pictures):
    folder, last = pictures
    stream, rec = tmp_path / "stream.bin", tmp_path / "rec"
    fbrec("serve", folder, "--write", stream, check=0)
    fbrec("record", stream, rec, "--size", "%dx%d" % SIZE, "--chunk-bytes", 1024, check=0)
    count = info(rec)["files"]
    assert count > 40
    os.remove(layout.data_path(str(rec), 10))
    path = layout.data_path(str(rec), 20)
    with open(path, "r+b") as f:
        f.write(struct.pack("<ii", 700, 3))

    done = fbrec("info", rec, check=3)
    assert "10.out: missing" in done.stdout
    assert "20.out: damaged chunk header: carry-over pair (700, 3)" in done.stdout
    report = info(rec, check=3)
    assert (report["present"], report["missing"], report["chain_ok"]) == (count - 2, ["10.out"], False)

    done = fbrec("snapshot", rec, tmp_path / "end.png", check=3)  # made, with files passed over
    assert "passed over %s: missing" % layout.data_path(str(rec), 10) in done.stderr
    assert "passed over %s: damaged chunk header" % path in done.stderr
    picture = numpy.asarray(Image.open(tmp_path / "end.png"))
    assert picture.tobytes() == expanded(last).tobytes()


def test_recorded_from_stdin_snapshot_at_a_time_and_scale(tmp_path, pictures):
    folder, _ = pictures
    stream, rec = tmp_path / "stream.bin", tmp_path / "rec"
    fbrec("serve", folder, "--write", stream, check=0)
    fbrec("record", "-", rec, "--size", "%dx%d" % SIZE, "--chunk-bytes", 2048,
          stdin=stream.read_bytes(), check=0)
    assert info(rec)["files"] > 8
    # Read from a file, the stream arrives at once: the end is a moment after the start.
    done = fbrec("snapshot", rec, tmp_path / "small.png", "--scale", "0.25", check=0)
    assert "the screen at " in done.stdout
    small = Image.open(tmp_path / "small.png")
    assert small.size == (16, 12)


def test_record_for_a_time_stops_cleanly_before_the_source_ends(tmp_path):
    server, url = start_server("synthetic", "--fps", 5, "--clients", 1)
    fbrec("record", url, tmp_path / "rec", "--seconds", 1, check=0)
    server.wait(10)
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["head"]["seconds"] in (1, 2)
    assert 2 <= report["files"] < 17


def test_rolling_window_holds_only_the_newest_files(tmp_path):
    rec = tmp_path / "rec"
    server, url = start_server("synthetic", "--fps", 10)
    fbrec("record", url, rec, "--keep", 1, check=0)
    server.wait(10)
    report = info(rec)
    head = report["head"]
    present = sorted(int(n[:-4]) for n in os.listdir(rec) if n.endswith(".out"))
    # 17 frames at 10 a second: the first second's files are gone, the head says where it starts.
    assert present == list(range(head["first"], head["first"] + head["files"]))
    assert head["first"] > 0 and head["seconds"] <= 2
    assert report["chain_ok"]


def test_a_video_file_is_served_frame_by_frame(tmp_path):
    rng = numpy.random.default_rng(6)
    path = tmp_path / "clip.mkv"
    with av.open(str(path), "w") as container:
        stream = container.add_stream("ffv1", rate=10)
        stream.width, stream.height, stream.pix_fmt = SIZE[0], SIZE[1], "bgr0"
        for _ in range(5):
            rgb = rng.integers(0, 256, (SIZE[1], SIZE[0], 3), dtype=numpy.uint8)
            for packet in stream.encode(av.VideoFrame.from_ndarray(rgb, format="rgb24")):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)
    with av.open(str(path)) as container:
        last = [f.to_ndarray(format="rgb24") for f in container.decode(video=0)][-1]

    stream_file, rec = tmp_path / "stream.bin", tmp_path / "rec"
    fbrec("serve", path, "--write", stream_file, check=0)
    fbrec("record", stream_file, rec, "--size", "%dx%d" % SIZE, check=0)
    fbrec("snapshot", rec, tmp_path / "end.png", check=0)
    picture = numpy.asarray(Image.open(tmp_path / "end.png"))
    assert picture.tobytes() == expanded(last).tobytes()
