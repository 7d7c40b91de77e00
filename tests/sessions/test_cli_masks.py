"""--mask and --mask-file: export, snapshot, contact-sheet and the viewer black the boxes while
they hold, show the picture unchanged elsewhere, and never keep the black past a mask's end."""

import os

import numpy as np
import pytest
from PIL import Image, ImageSequence

import sessionkit
from fbrec.masks import boxes, parse
from fbrec.timeline import Timeline
from tool import fbrec

W, H = 199, 121
TIMES, END = [0.0, 1.0, 2.0, 3.0], 4.0
ALWAYS, TIMED = "21,13,50,30", "100,60,40,30@1.5-2.5"  # TIMED's time holds no update
MASKS = [parse(ALWAYS), parse(TIMED)]


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("masks") / "rec"
    sessionkit.write_timed_recording(str(directory), W, H, sessionkit.text_frames(W, H, 3),
                                     TIMES, END)
    return directory


def blacked(picture, seconds, scale=1.0):
    """The picture with the masks that hold at `seconds` black."""
    out = picture.copy()
    for x, y, w, h in boxes([m for m in MASKS if m.holds(seconds)], scale,
                            size=(picture.shape[1], picture.shape[0])):
        out[y:y + h, x:x + w] = 0
    return out


def timed_frames(out, fps=None):
    """(seconds, rgb) of each frame of an export."""
    if os.path.isdir(out):
        return [(k / fps, np.array(Image.open(os.path.join(out, name)).convert("RGB")))
                for k, name in enumerate(sorted(os.listdir(out)))]
    if out.endswith(".gif"):
        frames, t = [], 0.0
        with Image.open(out) as gif:
            for frame in ImageSequence.Iterator(gif):
                frames.append((round(t, 3), np.array(frame.convert("RGB"))))
                t += frame.info["duration"] / 1000.0
        return frames
    import av
    with av.open(out) as container:
        return [(round(float(f.time), 3), f.to_ndarray(format="rgb24")[:H, :W])
                for f in container.decode(video=0)]


def shown_at(frames, seconds):
    """The picture a run of (seconds, rgb) shows at `seconds`."""
    return [picture for t, picture in frames if t <= seconds + 1e-6][-1]


@pytest.mark.parametrize("target, args", [("out.gif", []), ("out.mp4", []),
                                          ("frames/", ["--fps", "4"]),
                                          ("followed/", ["--fps", "4", "--follow"]),
                                          ("followed.gif", ["--follow"])])
def test_export_blacks_each_mask_in_its_time_and_nothing_else(rec, tmp_path, target, args):
    if target.endswith(".mp4"):
        pytest.importorskip("av")
    masked, plain = (os.path.join(str(tmp_path), kind + target) for kind in ("masked-", "plain-"))
    fbrec("export", rec, plain, *args, check=0)
    fbrec("export", rec, masked, *args, "--mask", ALWAYS, "--mask", TIMED, check=0)
    fps = 4 if "--fps" in args else None
    got, unmasked = timed_frames(masked, fps), timed_frames(plain, fps)
    times = [t for t, _ in got]
    if fps is None:
        # A variable rate gets a frame where the mask starts and where it ends.
        assert times == sorted([t for t, _ in unmasked] + [1.5, 2.5])[:len(times)]
        assert 1.5 in times and 2.5 in times
    else:
        assert times == [t for t, _ in unmasked]
    assert any(parse(TIMED).holds(t) for t in times) and any(t >= 2.5 for t in times)
    for seconds, picture in got:
        want = blacked(shown_at(unmasked, seconds), seconds)
        if not target.endswith(".mp4"):
            assert np.array_equal(picture, want), "frame at %g s" % seconds
            continue
        # The codec blurs the mask's edges: well inside, black; well outside, the picture.
        for mask in MASKS:
            inside = picture[mask.y + 4:mask.y + mask.h - 4, mask.x + 4:mask.x + mask.w - 4]
            if mask.holds(seconds):
                assert inside.max() <= 24, "frame at %g s" % seconds
            else:
                assert inside.astype(int).mean() > 60, "frame at %g s" % seconds
        outside = np.ones((H, W), bool)
        for mask in MASKS:
            outside[max(mask.y - 8, 0):mask.y + mask.h + 8, max(mask.x - 8, 0):mask.x + mask.w + 8] = False
        error = np.abs(picture.astype(int) - want.astype(int))[outside]
        assert error.mean() < 4, "frame at %g s" % seconds


@pytest.mark.parametrize("scale", [1.0, 0.5, 0.75])
def test_export_at_a_scale_blacks_every_pixel_the_mask_reaches(rec, tmp_path, scale):
    masked, plain = (os.path.join(str(tmp_path), kind) for kind in ("masked/", "plain/"))
    fbrec("export", rec, plain, "--fps", "2", "--scale", scale, check=0)
    fbrec("export", rec, masked, "--fps", "2", "--scale", scale, "--mask", ALWAYS, "--mask", TIMED,
          check=0)
    got, unmasked = timed_frames(masked, 2), timed_frames(plain, 2)
    assert len(got) == len(unmasked) == 9
    for (seconds, picture), (_, want) in zip(got, unmasked):
        assert np.array_equal(picture, blacked(want, seconds, scale)), "frame at %g s" % seconds


def test_snapshot_and_contact_sheet_black_the_masks_that_hold_then(rec, tmp_path):
    mask_file = tmp_path / "masks"
    mask_file.write_text("# the password\n%s\n\n%s\n" % (ALWAYS, TIMED))
    for at in (2.0, 3.0):
        masked, plain = tmp_path / ("masked%g.png" % at), tmp_path / ("plain%g.png" % at)
        fbrec("snapshot", rec, plain, "--at", at, check=0)
        fbrec("snapshot", rec, masked, "--at", at, "--mask-file", mask_file, check=0)
        assert np.array_equal(np.array(Image.open(masked)),
                              blacked(np.array(Image.open(plain)), at)), at
    masked, plain = tmp_path / "masked-sheet.png", tmp_path / "plain-sheet.png"
    args = ["--grid", "4x2", "--scale", "0.5"]
    fbrec("contact-sheet", rec, plain, *args, check=0)
    fbrec("contact-sheet", rec, masked, *args, "--mask-file", mask_file, check=0)
    got, want = np.array(Image.open(masked).convert("RGB")), np.array(Image.open(plain).convert("RGB"))
    thumb_w, thumb_h = (W * 8 + 15) // 16, (H * 8 + 15) // 16
    times = Timeline(str(rec)).account().sample_times(8)
    assert any(parse(TIMED).holds(t) for t in times)
    for i, seconds in enumerate(times):
        x, y = 4 + (i % 4) * (thumb_w + 4), 4 + (i // 4) * (thumb_h + 14 + 4)
        want[y:y + thumb_h, x:x + thumb_w] = blacked(want[y:y + thumb_h, x:x + thumb_w], seconds, 0.5)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("args, said", [
    (["--mask", "1,2,3"], "argument --mask: '1,2,3' is not a mask X,Y,W,H[@FROM-TO]"),
    (["--mask", "1,2,3,4@9-2"], "argument --mask: '1,2,3,4@9-2': a mask's end comes after its start"),
    (["--mask-file", "{bad}"], "{bad}, line 2: '9,9,9,0': a mask's width and height are at least 1"),
])
@pytest.mark.parametrize("command", [["export", "{rec}", "{out}/"], ["snapshot", "{rec}", "{out}.png"],
                                     ["contact-sheet", "{rec}", "{out}.png"], ["view", "{rec}"]])
def test_a_mask_that_is_none_is_a_usage_error_in_one_line(rec, tmp_path, command, args, said):
    bad = tmp_path / "bad"
    bad.write_text("1,1,1,1\n9,9,9,0\n")
    names = {"rec": rec, "out": tmp_path / "out", "bad": bad}
    done = fbrec(*[a.format(**names) for a in command + args], check=2)
    assert len(done.stderr.splitlines()) == 1
    assert said.format(**names) in done.stderr
    assert not os.path.exists(str(tmp_path / "out")) and not os.path.exists(str(tmp_path / "out.png"))


def test_a_cropped_export_keeps_the_mask_on_the_frame_it_names(tmp_path):
    # The mask is in the frame's pixels: cutting a black border off moves it left with the picture.
    directory = tmp_path / "bordered"
    border = 20
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 3, black_left_px=border))
    masked, plain = (os.path.join(str(tmp_path), kind) for kind in ("masked/", "plain/"))
    for out, args in ((plain, []), (masked, ["--mask", ALWAYS])):
        fbrec("export", directory, out, "--fps", "2", "--crop-black", *args, check=0)
    got, unmasked = timed_frames(masked, 2), timed_frames(plain, 2)
    assert got and len(got) == len(unmasked)
    for (seconds, picture), (_, want) in zip(got, unmasked):
        mask = MASKS[0]
        want = want.copy()
        want[mask.y:mask.y + mask.h, mask.x - border:mask.x + mask.w - border] = 0
        assert np.array_equal(picture, want), "frame at %g s" % seconds
