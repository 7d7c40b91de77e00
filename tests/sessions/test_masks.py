"""fbrec.masks: how masks are written, where they hold, the pixels they cover at each scale,
and the rectangles they add to a run of pictures (2.7 and 3)."""

from __future__ import absolute_import, division

import os

import pytest

from fbrec import masks
from fbrec.errors import UsageError
from fbrec.files import UnreadableFile

M = masks.Mask


@pytest.mark.parametrize("text, mask", [
    ("10,20,30,40", M(10, 20, 30, 40, None, None)),
    (" 0,0,1,1 ", M(0, 0, 1, 1, None, None)),
    ("1,2,3,4@5-12", M(1, 2, 3, 4, 5.0, 12.0)),
    ("1,2,3,4@5-", M(1, 2, 3, 4, 5.0, None)),
    ("1,2,3,4@-10", M(1, 2, 3, 4, None, 10.0)),
    ("1,2,3,4@-", M(1, 2, 3, 4, None, None)),
    ("1,2,3,4@0.25-1e1", M(1, 2, 3, 4, 0.25, 10.0)),
])
def test_spellings(text, mask):
    assert masks.parse(text) == mask
    assert masks.parse(str(mask)) == mask  # as the web player hands it on to an export


@pytest.mark.parametrize("text, reason", [
    ("", "is not a mask"),
    ("10,20,30", "is not a mask"),
    ("10,20,30,40,50", "is not a mask"),
    ("-1,0,5,5", "is not a mask"),
    ("1.5,0,5,5", "is not a mask"),
    ("1,2,0,4", "at least 1"),
    ("1,2,3,0", "at least 1"),
    ("65530,0,7,1", "reaches past 65536"),
    ("1,2,3,4@5", "is not a mask"),
    ("1,2,3,4@5-5", "end comes after its start"),
    ("1,2,3,4@7-5", "end comes after its start"),
    ("1,2,3,4@1e999-", "not a time from 0"),
    ("1,2,3,4@.-2", "is not a time in seconds"),
    ("1,2,3,4@nan-", "is not a mask"),
    ("1,2,3,4 @1-2", "is not a mask"),
])
def test_refusals_say_why_in_one_line(text, reason):
    with pytest.raises(ValueError) as refused:
        masks.parse(text)
    assert reason in str(refused.value) and "\n" not in str(refused.value)
    with pytest.raises(UsageError):
        masks.parse_all(["0,0,1,1", text])


@pytest.mark.parametrize("seconds, held", [(0.0, "ac"), (4.999, "ac"), (5.0, "abc"),
                                           (9.999, "abc"), (10.0, "bc"), (1e6, "bc")])
def test_a_mask_holds_from_its_start_up_to_its_end(seconds, held):
    found = {"a": M(0, 0, 1, 1, None, 10.0), "b": M(0, 0, 2, 2, 5.0, None),
             "c": M(0, 0, 3, 3, None, None)}
    on = masks.active(list(found.values()), seconds)
    assert "".join(sorted(k for k, m in found.items() if m in on)) == held


def test_edges_are_the_starts_and_ends_inside_the_range():
    found = [M(0, 0, 1, 1, 5.0, 10.0), M(0, 0, 2, 2, 5.0, None), M(0, 0, 3, 3, None, 20.0)]
    assert masks.edges(found) == [5.0, 10.0, 20.0]
    assert masks.edges(found, 5.0, 10.0) == [10.0]  # a start at the range's own start is no edge
    assert masks.edges(found, 10.0, 19.0) == []


# (mask, scale, the box in readout pixels). Every readout pixel that some of the mask's pixels
# fall in is covered: at 0.5 a pixel is two full-size ones, at 0.75 (12-pixel tiles, averaged
# across tile boundaries in 16.16 fixed point) one more on the right and bottom.
@pytest.mark.parametrize("mask, scale, box", [
    (M(21, 13, 50, 30, None, None), 1.0, (21, 13, 50, 30)),
    (M(21, 13, 50, 30, None, None), 0.5, (10, 6, 26, 16)),
    (M(20, 12, 50, 30, None, None), 0.5, (10, 6, 25, 15)),
    (M(21, 13, 50, 30, None, None), 0.0625, (1, 0, 4, 3)),
    (M(16, 16, 16, 16, None, None), 0.0625, (1, 1, 1, 1)),
    (M(21, 13, 50, 30, None, None), 0.75, (15, 9, 40, 25)),
    (M(0, 0, 1, 1, None, None), 0.75, (0, 0, 2, 2)),
])
def test_a_mask_covers_every_readout_pixel_it_falls_in(mask, scale, box):
    assert masks.boxes([mask], scale) == [box]


def test_boxes_are_cut_to_the_picture_and_moved_to_its_origin():
    found = [M(5, 5, 10, 10, None, None), M(100, 100, 5, 5, None, None), M(90, 0, 50, 4, None, None)]
    assert masks.boxes(found, 1.0, origin=(8, 2), size=(95, 60)) == [(0, 3, 7, 10), (82, 0, 13, 2)]


def test_apply_blacks_only_the_box_and_keeps_alpha_opaque():
    width, height, stride = 6, 4, 6 * 4 + 8  # rows padded, as a window's may be
    rgba = bytearray(b"\x11" * (stride * height))
    done = masks.apply(rgba, width, height, stride, [M(4, 1, 9, 2, None, None)])
    assert done == [(4, 1, 2, 2)]
    for y in range(height):
        for x in range(stride // 4):
            pixel = bytes(rgba[y * stride + x * 4:y * stride + x * 4 + 4])
            inside = 4 <= x < 6 and 1 <= y < 3
            assert pixel == (b"\0\0\0\xff" if inside else b"\x11" * 4), (x, y)


def test_tiles_touched_are_cut_to_the_grid():
    found = [M(15, 0, 2, 1, None, None), M(100, 40, 100, 100, None, None)]
    assert masks.tiles_touched(found, 8, 4) == [(0, 0, 2, 1), (6, 2, 2, 2)]


def test_a_follower_adds_the_box_of_a_mask_that_came_or_went():
    follow = masks.Follower([M(0, 0, 4, 4, 1.0, 2.0), M(8, 8, 2, 2, None, None)])
    on, rects = follow.step(0.0, None)
    assert on == [M(8, 8, 2, 2, None, None)] and rects is None
    assert follow.step(0.5, [(20, 20, 1, 1)]) == (on, [(20, 20, 1, 1)])
    on, rects = follow.step(1.0, [])
    assert len(on) == 2 and rects == [(0, 0, 4, 4)]
    assert follow.step(1.5, [])[1] == []
    on, rects = follow.step(2.0, [(9, 9, 1, 1)])
    assert len(on) == 1 and rects == [(9, 9, 1, 1), (0, 0, 4, 4)]


def test_a_mask_file_holds_one_a_line_and_comments(tmpdir):
    path = str(tmpdir.join("masks"))
    with open(path, "w") as f:
        f.write("# the password box\n10,20,30,40@5-\n\n   \n  # indented\n1,1,1,1\n")
    assert masks.read_file(path) == [M(10, 20, 30, 40, 5.0, None), M(1, 1, 1, 1, None, None)]
    with open(path, "w") as f:
        f.write("1,1,1,1\n# fine\n1,1,1\n")
    with pytest.raises(UsageError) as refused:
        masks.read_file(path)
    assert str(refused.value).startswith("%s, line 3: '1,1,1' is not a mask" % path)


@pytest.mark.parametrize("kind", ["fifo", "link", "directory", "huge", "missing", "many"])
def test_a_mask_file_is_read_as_a_hostile_one(tmpdir, kind):
    path = str(tmpdir.join("masks"))
    if kind == "fifo":
        os.mkfifo(path)  # a read would block: refused before it
    elif kind == "link":
        with open(path + ".real", "w") as f:
            f.write("1,1,1,1\n")
        os.symlink(path + ".real", path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(masks.MAX_FILE_BYTES + 1)
    elif kind == "many":
        with open(path, "w") as f:
            f.write("1,1,1,1\n" * (masks.MAX_FILE_MASKS + 1))
    with pytest.raises(UsageError if kind == "many" else UnreadableFile):
        masks.read_file(path)


@pytest.mark.parametrize("scale", [1.0, 0.5, 0.75, 0.3, 0.0625])
def test_no_readout_pixel_that_a_masked_pixel_reaches_is_left_out(tmpdir, scale):
    # White boxes on blue, read out shrunk: every pixel the white reaches must be in a box.
    import struct
    import sessionkit
    from fbrec.recording import Reader
    from fbrec.stream import rgb565
    width, height = 199, 121
    found = [M(21, 13, 50, 30, None, None), M(0, 0, 1, 1, None, None),
             M(150, 100, 49, 21, None, None), M(47, 70, 3, 2, None, None)]
    blue = [rgb565(0, 0, 255)] * (width * height)
    words = list(blue)
    for m in found:
        for y in range(m.y, m.y + m.h):
            words[y * width + m.x:y * width + m.x + m.w] = [rgb565(255, 255, 255)] * m.w

    def read_out(name, frame):
        directory = str(tmpdir.join(name))
        sessionkit.write_recording(directory, width, height, [struct.pack("<%dH" % len(frame), *frame)])
        return sessionkit.full_replay(directory, Reader(directory).numbers[-1], scale)
    (plain, (w, h)), (boxed, _) = read_out("blue", blue), read_out("boxed", words)
    covered = set()
    for x, y, bw, bh in masks.boxes(found, scale, size=(w, h)):
        covered.update((x + i, y + j) for i in range(bw) for j in range(bh))
    # Compared with the plain frame's readout: the partial tiles' padding shades the edges alike.
    reached = [(x, y) for y in range(h) for x in range(w)
               if boxed[(y * w + x) * 4:(y * w + x) * 4 + 3] != plain[(y * w + x) * 4:(y * w + x) * 4 + 3]]
    assert reached and not [p for p in reached if p not in covered]
