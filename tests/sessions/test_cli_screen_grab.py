"""The screen grabbed through shared memory on a real Xvfb: the very pixels a plain grab gets,
for the whole screen and for rectangles at its edges, each slot keeping its picture until it is
grabbed into again; and where it cannot be had, the source grabs the plain way."""

import numpy
import pytest

from fbrec.cli import sources
from fbrec.cli.xshm import ShmGrab, Unavailable
from xscreen import XScreen, grab

SIZE = (160, 120)


@pytest.fixture(scope="module")
def screen():
    """Text in an xterm at an odd place, so that every rectangle below cuts through it."""
    screen = XScreen(SIZE, [["xterm", "-geometry", "20x6+13+7", "-e", "sh", "-c",
                             "seq 1000 1010; sleep 600"]])
    yield screen
    screen.close()


def colour(words):
    """The one colour (R, G, B bits) of a picture, None where it has more."""
    found = numpy.unique(words & 0xFFFFFF)
    return int(found[0]) if len(found) == 1 else None


def rgb(words):
    return words.view(numpy.uint8).reshape(words.shape + (4,))[..., 2::-1]


@pytest.mark.parametrize("box", [
    (0, 0) + SIZE, (13, 7, 101, 59), (0, 0, 1, 1), (SIZE[0] - 1, SIZE[1] - 1, 1, 1),
    (SIZE[0] - 33, 5, 33, SIZE[1] - 5)],
    ids=["whole", "inside, odd width", "top left pixel", "bottom right pixel", "right edge"])
def test_a_shared_grab_has_the_pixels_of_a_plain_one(screen, box):
    shared = ShmGrab(screen.display, *box)
    try:
        words = shared.grab(1)
        assert words.shape == (box[3], box[2]) and words is shared.slot(1)
        assert (rgb(words) == grab(screen.display, box)).all()
    finally:
        shared.close()


def test_each_slot_keeps_its_picture_until_it_is_grabbed_into_again():
    # A bare screen: the root window's colour is all there is to see.
    bare = XScreen(SIZE, [], settle_seconds=0.2)
    shared = ShmGrab(bare.display, 0, 0, *SIZE)  # a client, so the server keeps what is set
    try:
        held = []
        for slot, root in [(0, 0x102030), (1, 0x405060), (1, 0x708090)]:
            bare.run("xsetroot", "-solid", "#%06x" % root)
            shared.grab(slot)
            held.append((colour(shared.slot(0)), colour(shared.slot(1))))
        assert held[0][0] == 0x102030
        assert held[1:] == [(0x102030, 0x405060), (0x102030, 0x708090)]
    finally:
        shared.close()
        bare.close()


def test_a_rectangle_past_the_screen_is_not_grabbed(screen):
    with pytest.raises(Unavailable):
        ShmGrab(screen.display, SIZE[0] - 10, 0, 11, 10)


def test_a_screen_reached_over_tcp_is_grabbed_the_plain_way():
    # Over TCP the server has no way into this process's memory: the source grabs by mss and
    # still gives the screen's pixels.
    local = XScreen(SIZE, [["xterm", "-geometry", "20x6+3+2"]], listen_tcp=True)
    try:
        remote = "127.0.0.1" + local.display
        with pytest.raises(Unavailable):
            ShmGrab(remote, 0, 0, *SIZE).close()
        frames = sources.Screen(remote, pointer=False).frames()
        try:
            frame = next(frames)
        finally:
            frames.close()
        assert (rgb(frame) == grab(local.display)).all()
    finally:
        local.close()
