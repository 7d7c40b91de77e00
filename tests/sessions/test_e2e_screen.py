"""End to end on real screen content: Xvfb running xclock and an xterm with top, served over
loopback, recorded, inspected and snapshotted."""

import signal
import time

import numpy
import pytest
from PIL import Image

from sessionkit import full_range_of_rgb565
from tool import fbrec, info, start_fbrec, start_server
from xscreen import XScreen

SCREEN = (640, 480)


@pytest.fixture(scope="module")
def display():
    """A fresh Xvfb with xclock and `xterm -e top` on it."""
    screen = XScreen(SCREEN, [
        ["xclock", "-update", "1", "-geometry", "200x200+20+20"],
        ["xterm", "-geometry", "70x20+200+180", "-e", "top", "-d", "0.5"],
    ])
    yield screen.display
    screen.close()


def expanded(frame_565):
    """What the tools show of an RGB565 frame, as height x width x 3 bytes."""
    return full_range_of_rgb565(numpy.frombuffer(frame_565, dtype="<u2").reshape(SCREEN[1], SCREEN[0]))


def test_record_info_snapshot_match_the_screen(display, tmp_path):
    last = tmp_path / "last.565"
    server, url = start_server("screen" + display, "--fps", 10, "--frames", 30,
                               "--last-frame", last)
    fbrec("record", url, tmp_path / "rec", check=0)
    server.wait(10)
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["frame"] == list(SCREEN)
    # Ended by the source: the head file lists every file.
    assert report["present"] == report["head"]["files"] == report["files"] >= 2
    assert report["head"]["seconds"] >= 2
    assert report["tiles"] > 300 and report["out_of_grid"] == 0

    fbrec("snapshot", tmp_path / "rec", tmp_path / "end.png", check=0)
    picture = numpy.asarray(Image.open(tmp_path / "end.png"))
    source = expanded(last.read_bytes())
    assert picture.shape == source.shape and picture.tobytes() == source.tobytes()
    # Real content: the clock face and the terminal's text make many colours.
    assert len(numpy.unique(picture.reshape(-1, 3), axis=0)) > 10


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
def test_a_recorder_ended_by_a_signal_leaves_a_playable_recording(display, tmp_path, signum):
    server, url = start_server("screen" + display, "--fps", 20, "--frames", 400, "--clients", 1)
    recorder = start_fbrec("record", url, tmp_path / "rec")
    time.sleep(2.0)
    recorder.send_signal(signum)
    _, stderr = recorder.communicate(timeout=20)
    server.wait(20)
    assert recorder.returncode == (-signal.SIGKILL if signum == signal.SIGKILL else 143), stderr
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["present"] == report["files"] >= 2
    fbrec("snapshot", tmp_path / "rec", tmp_path / "end.png", check=0)
    if signum == signal.SIGTERM:
        assert "stopped by signal" in stderr
        # Closed cleanly: the head file lists every file.
        assert report["head"]["files"] == report["files"]
