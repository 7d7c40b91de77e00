"""The commands on recordings made from image, video and synthetic sources: damage, time
limits, retention."""

import contextlib
import os
import socket
import struct
import threading
import time

import av
import numpy
import pytest
from PIL import Image

from fbrec import layout
from fbrec.live import greeting
from fbrec.stream import Encoder, rgb565

import sessionkit
from sessionkit import shown_after_rgb565 as expanded
from tool import fbrec, info, start_server

SIZE = (64, 48)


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
    sessionkit.rewrite_data(path, lambda data: struct.pack("<ii", 700, 3) + data[8:])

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


def _send_late(listener, delay):
    """A live source whose first picture comes `delay` seconds after its greeting (as a screen
    grabbed at connection does), then a new one every 0.1 s for 3 s."""
    connection, _ = listener.accept()
    encoder = Encoder(*SIZE)
    try:
        connection.sendall(greeting(*SIZE))
        time.sleep(delay)
        for k in range(30):
            words = [rgb565(k * 8, 100, 200 - k * 6)] * (SIZE[0] * SIZE[1])
            connection.sendall(encoder.update(struct.pack("<%dH" % len(words), *words)))
            time.sleep(0.1)
    except OSError:
        pass  # the recorder has gone
    finally:
        connection.close()
        listener.close()


@contextlib.contextmanager
def _live_source(kind):
    """What `record` takes for a source of `kind`, with the options it needs."""
    if kind == "local":
        yield ["synthetic", "--fps", 5]
    elif kind == "serve":
        server, url = start_server("synthetic", "--fps", 5, "--clients", 1)
        yield [url]
        server.wait(10)
    else:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        sender = threading.Thread(target=_send_late, args=(listener, 0.4))
        sender.start()
        yield ["tcp://127.0.0.1:%d" % listener.getsockname()[1]]
        sender.join(10)


# The recording's clock starts at its first file: a first picture that comes late must not
# shorten it, a source that waits between pictures must not lengthen it.
@pytest.mark.parametrize("kind", ["serve", "late", "local"])
def test_record_for_a_time_ends_at_that_time_on_its_own_clock(tmp_path, kind):
    rec = tmp_path / "rec"
    with _live_source(kind) as source:
        fbrec("record", *source, rec, "--seconds", 1, check=0)
    report = info(rec)
    assert report["chain_ok"] and report["head"]["seconds"] in (1, 2)
    assert 2 <= report["files"] < 17
    assert report["duration"] == 1.0
    fbrec("snapshot", rec, tmp_path / "end.png", "--at", 1, check=0)
    past = fbrec("snapshot", rec, tmp_path / "past.png", "--at", 1.001, check=1)
    assert "--at 1.001 is past the end of the recording (1 s)" in past.stderr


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
