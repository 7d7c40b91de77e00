"""fbrec record screen:N in one process, on Xvfb with a static xterm: the whole screen, a region
of it, and a screen larger than the module's frame store with --fit, the pointer drawn in."""

import time

import numpy
import pytest
from PIL import Image

from tool import fbrec, info, start_fbrec, wait_for_first_file
from xscreen import XScreen, grab, reduced_to_rgb565

XTERM = ["xterm", "-geometry", "60x12+30+40", "-bg", "#204080", "-fg", "#f0e060",
         "-e", "sh", "-c", "echo a screen to record; ls /usr; sleep 600"]


def snapshot(directory, out):
    fbrec("snapshot", directory, out, check=0)
    return numpy.asarray(Image.open(out).convert("RGB"))


@pytest.fixture(scope="module")
def screen():
    display = XScreen((640, 480), [XTERM])
    yield display.display
    display.close()


@pytest.mark.parametrize("region", [None, (201, 30, 201, 123)])  # a region across its edges
def test_a_recorded_screen_ends_on_the_screen_pixel_for_pixel(screen, tmp_path, region):
    args = ["--region", ",".join(map(str, region))] if region else []
    done = fbrec("record", "screen" + screen, tmp_path / "rec", "--seconds", 1, "--fps", 10, *args,
                 check=0)
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["frame"] == ([201, 123] if region else [640, 480]), done.stderr
    picture = snapshot(tmp_path / "rec", tmp_path / "end.png")
    want = reduced_to_rgb565(grab(screen, region, pointer=True))
    assert picture.shape == want.shape and numpy.array_equal(picture, want)
    # The screen's black, the xterm's blue and its yellow text, each in many pixels.
    colours, counts = numpy.unique(picture.reshape(-1, 3), axis=0, return_counts=True)
    assert len(colours) >= 3 and sorted(counts)[-3] > 100


def test_a_screen_larger_than_the_frame_store_is_fitted(tmp_path):
    # A second xterm at the far corner: the whole screen is in the picture.
    corner = ["xterm", "-geometry", "40x8-10-10", "-e", "sh", "-c", "echo bottom right; sleep 600"]
    big = XScreen((2560, 1440), [XTERM, corner])
    try:
        refused = fbrec("record", "screen" + big.display, tmp_path / "no", "--seconds", 1, check=1)
        assert "frame size 2560x1440 outside 1x1 to 1920x1600; --fit scales it down" in refused.stderr
        # The pointer moves while the screen stands still: the picture ends with it at its new
        # place and nothing of it left at the old.
        big.point(1200, 900)
        recorder = start_fbrec("record", "screen" + big.display, tmp_path / "rec", "--seconds", 2, "--fit")
        wait_for_first_file(tmp_path / "rec", recorder)
        time.sleep(0.5)
        big.point(1800, 300)
        _, stderr = recorder.communicate(timeout=20)
        assert recorder.returncode == 0, stderr
        want = grab(big.display, pointer=True)
    finally:
        big.close()
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["frame"] == [1920, 1080]
    picture = snapshot(tmp_path / "rec", tmp_path / "fit.png").astype(int)
    # 2560x1440 to 1920x1080 averages 4/3 x 4/3 pixels into one. Each pixel cut into 3 x 3 makes
    # every output pixel exactly 4 x 4 of those pieces: the area average counted independently.
    tall = want.repeat(3, axis=0).reshape(1080, 4, 2560, 3).sum(axis=1, dtype=numpy.uint32)
    sums = tall.repeat(3, axis=1).reshape(1080, 1920, 4, 3).sum(axis=2)
    average = reduced_to_rgb565(((sums + 8) // 16).astype(numpy.uint8)).astype(int)
    # Halves round to even or up: at most one RGB565 step apart (8 or 9 levels), and only there.
    assert numpy.abs(picture - average).max() <= 9
    assert (picture == average).all(axis=2).mean() > 0.99
    assert len(numpy.unique(picture.reshape(-1, 3), axis=0)) > 10  # text edges averaged


def test_a_screen_that_goes_away_ends_the_recording_with_one_line(tmp_path):
    gone = XScreen((320, 240), [XTERM])
    try:
        recorder = start_fbrec("record", "screen" + gone.display, tmp_path / "rec", "--seconds", 20)
        time.sleep(1.5)
    finally:
        gone.close()
    _, stderr = recorder.communicate(timeout=20)
    assert recorder.returncode == 1 and "Traceback" not in stderr, stderr
    assert "fbrec record: screen %s: cannot capture" % gone.display in stderr
    assert info(tmp_path / "rec")["chain_ok"]
