"""Times as people write them on the command line (--at, --from, --to), and the times drawn on
pictures: snapshot --label, contact-sheet --label, export --clock."""

import calendar
import os
import shutil

import numpy as np
import pytest
from PIL import Image

import sessionkit
from fbrec import layout
from fbrec.account import Account
from fbrec.cli import stamp
from fbrec.cli.cmd_contact_sheet import CAPTION_PX, GAP_PX, utc_captions
from tool import fbrec, info

W, H = 256, 160
# Whole updates at these seconds, the recording closed at END; it starts at START (UTC).
TIMES, END = [0.0, 1.5, 4.2, 7.0], 9.5
START = calendar.timegm((2027, 1, 3, 13, 4, 0, 0, 0, 0)) + 0.25  # 2027-01-03T13:04:00.250Z


def timed(directory, start_utc):
    sessionkit.write_timed_recording(str(directory), W, H, sessionkit.text_frames(W, H, 4),
                                     TIMES, END, start_utc=start_utc)
    assert Account.of(str(directory)).start_utc == pytest.approx(start_utc, abs=1e-6)
    return directory


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    return timed(tmp_path_factory.mktemp("spellings") / "rec", START)


@pytest.fixture
def fresh(rec, tmp_path_factory):
    """A copy of the recording as it was made, without the index the other tests build."""
    directory = tmp_path_factory.mktemp("fresh") / "rec"
    shutil.copytree(str(rec), str(directory))
    shutil.rmtree(os.path.join(str(directory), layout.INDEX_DIR), ignore_errors=True)
    return directory


@pytest.fixture
def unstarted(fresh):
    """The recording without its times file: files evenly spread, the start not known."""
    directory = fresh
    os.remove(layout.times_path(str(directory)))
    assert Account.of(str(directory)).start_utc is None
    return directory


def picture(path):
    return np.array(Image.open(str(path)).convert("RGB"))


def snapshot(rec, out, *args):
    fbrec("snapshot", rec, out, "--force", *args, check=0)
    return picture(out)


# (spelling, the seconds it stands for): each time lies among the updates so that a wrong
# mapping shows another picture.
@pytest.mark.parametrize("spelt, seconds", [
    ("5", 5.0), ("1.6", 1.6), ("0:05", 5.0), ("0:01.6", 1.6), ("00:00:08.000", 8.0),
    ("5s", 5.0), ("0m1.6s", 1.6), ("0h0m8s", 8.0),
    ("2027-01-03T13:04:05.250Z", 5.0), ("2027-01-03T13:04:01.850Z", 1.6),
    ("2027-01-03T14:04:08.250+01:00", 8.0), ("2027-01-03T13:04:00.250Z", 0.0),
    ("2027-01-03T13:04:09.750Z", END),
])
def test_a_spelling_of_at_shows_the_picture_of_its_seconds(rec, tmp_path, spelt, seconds):
    wanted = snapshot(rec, tmp_path / "seconds.png", "--at", repr(seconds))
    got = snapshot(rec, tmp_path / "spelt.png", "--at", spelt)
    assert np.array_equal(got, wanted)
    # The pictures of the table's times differ, so that the comparison can fail.
    other = 8.0 if seconds < 4.2 else 1.6
    assert not np.array_equal(got, snapshot(rec, tmp_path / "other.png", "--at", other))


def exported(rec, out, *args):
    fbrec("export", rec, out, "--format", "frames", "--fps", 2, *args, check=0)
    return [picture(os.path.join(str(out), name)) for name in sorted(os.listdir(str(out)))]


@pytest.mark.parametrize("start, stop, seconds", [
    ("0:01.5", "0:05", (1.5, 5.0)),
    ("1.5s", "2027-01-03T13:04:05.250Z", (1.5, 5.0)),
    ("2027-01-03T13:04:04.250Z", "2027-01-03T13:04:09.750Z", (4.0, END)),
    ("2027-01-03T13:04:00.250Z", "0:00:02", (0.0, 2.0)),
])
def test_spellings_of_from_and_to_export_the_frames_of_their_seconds(rec, tmp_path, start,
                                                                       stop, seconds):
    wanted = exported(rec, tmp_path / "seconds", "--from", repr(seconds[0]),
                      "--to", repr(seconds[1]))
    got = exported(rec, tmp_path / "spelt", "--from", start, "--to", stop)
    assert len(got) == len(wanted) > 2
    assert all(np.array_equal(g, w) for g, w in zip(got, wanted))


RANGE = "which runs from 2027-01-03T13:04:00.250Z to 2027-01-03T13:04:09.750Z"


# (command and options, exit status, what the one line says): REC is the recording, OUT a file.
@pytest.mark.parametrize("argv, status, says", [
    (["snapshot", "REC", "OUT", "--at", "1:60"], 2, "minutes and seconds are below 60"),
    (["snapshot", "REC", "OUT", "--at", "1m30"], 2, "not a time: '1m30'"),
    (["snapshot", "REC", "OUT", "--at=-0:30"], 2, "not a time: '-0:30'"),
    (["snapshot", "REC", "OUT", "--at", "-1"], 2, "not a time from 0 to 4294967295 seconds"),
    (["snapshot", "REC", "OUT", "--at", "nan"], 2, "not a time from 0 to"),
    (["snapshot", "REC", "OUT", "--at", "2027-01-03T13:04:05"], 2, "it needs its zone"),
    (["snapshot", "REC", "OUT.png", "--at", "0:00:10"], 1, "--at 10 is past the end of the "
                                                       "recording (9.5 s)"),
    (["snapshot", "REC", "OUT.png", "--at", "2027-01-03T13:04:00Z"], 1,
     "--at 2027-01-03T13:04:00Z is before the recording, " + RANGE),
    (["snapshot", "REC", "OUT.png", "--at", "2027-01-03T13:04:10Z"], 1,
     "--at 2027-01-03T13:04:10Z is past the end of the recording, " + RANGE),
    (["export", "REC", "OUT.gif", "--from", "2027-01-02T13:04:05Z"], 1,
     "--from 2027-01-02T13:04:05Z is before the recording, " + RANGE),
    (["export", "REC", "OUT.gif", "--to", "2027-01-03T13:05Z"], 1,
     "--to 2027-01-03T13:05Z is past the end of the recording, " + RANGE),
    (["export", "REC", "OUT.gif", "--from", "0:05", "--to", "2027-01-03T13:04:01Z"], 2,
     "--to 0.75 is before --from 5"),
    (["export", "REC", "OUT.gif", "--to", "1:61"], 2, "minutes and seconds are below 60"),
    (["mark", "REC", "late", "--at", "2027-01-03T13:04:10Z"], 2,
     "--at 2027-01-03T13:04:10Z is past the end of the recording, " + RANGE),
    (["mark", "REC", "bad", "--at", "1h2"], 2, "not a time: '1h2'"),
])
def test_refusals_are_one_line(fresh, tmp_path, argv, status, says):
    out = str(tmp_path / "out")
    argv = [str(fresh) if a == "REC" else a.replace("OUT", out) for a in argv]
    refused = fbrec(*argv, check=status)
    assert says in refused.stderr
    assert len(refused.stderr.splitlines()) == 1, refused.stderr
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("argv, says", [
    (["snapshot", "REC", "OUT.png", "--at", "2027-01-03T13:04:05Z"],
     "--at 2027-01-03T13:04:05Z: the recording's start is not known"),
    (["snapshot", "REC", "OUT.png", "--label", "utc"], "--label utc: the recording's start is "
                                                       "not known"),
    (["contact-sheet", "REC", "OUT.png", "--label", "utc"], "--label utc: the recording's "
                                                            "start is not known"),
    (["export", "REC", "OUT.gif", "--clock", "utc"], "--clock utc: the recording's start is "
                                                     "not known"),
    (["export", "REC", "OUT.gif", "--from", "2027-01-03T13:04:05Z"],
     "--from 2027-01-03T13:04:05Z: the recording's start is not known"),
])
def test_utc_is_refused_where_the_start_is_not_known(unstarted, tmp_path, argv, says):
    out = str(tmp_path / "out")
    refused = fbrec(*[str(unstarted) if a == "REC" else a.replace("OUT", out) for a in argv],
                    check=1)
    assert says in refused.stderr
    assert len(refused.stderr.splitlines()) == 1, refused.stderr
    assert os.listdir(str(tmp_path)) == []


def test_a_mark_at_a_utc_time_lands_at_its_seconds(rec, tmp_path):
    copy = tmp_path / "rec"
    shutil.copytree(str(rec), str(copy))
    done = fbrec("mark", copy, "--at", "2027-01-03T14:04:03.000+01:00", "at three", check=0)
    assert done.stdout == "%s: marker at 2.750 s: at three\n" % copy
    fbrec("mark", copy, "--at", "1m", "nowhere", check=2)  # past the end, as seconds are
    assert [(m["at"], m["text"]) for m in info(copy)["markers"]] == [(2.75, "at three")]


@pytest.mark.parametrize("args, text", [
    (["--at", "5.25", "--label", "utc"], "2027-01-03 13:04:05.500 UTC"),
    (["--at", "2027-01-03T13:04:05.5Z", "--label", "session"], "0:00:05.250"),
    (["--label", "session"], "0:00:09.500"),
    (["--at", "1.6", "--label", "utc", "--scale", "0.5"], "2027-01-03 13:04:01.850 UTC"),
])
def test_a_snapshot_label_is_the_time_drawn_on_the_picture(rec, tmp_path, args, text):
    fbrec("snapshot", rec, tmp_path / "labelled.png", *args, check=0)
    plain_args = [a for a in args if a not in ("--label", "utc", "session")]
    fbrec("snapshot", rec, tmp_path / "plain.png", *plain_args, check=0)
    wanted = Image.open(str(tmp_path / "plain.png")).convert("RGB")
    stamp.on_image(wanted, text)
    labelled = picture(tmp_path / "labelled.png")
    assert np.array_equal(labelled, np.array(wanted))
    changed = np.argwhere((labelled != picture(tmp_path / "plain.png")).any(axis=2))
    # The label is small and in the bottom left corner.
    assert changed[:, 0].min() > labelled.shape[0] * 0.8 and changed[:, 1].min() < 4
    assert len(changed) < labelled.shape[0] * labelled.shape[1] / 5


def test_contact_sheet_captions_in_utc_leave_the_thumbnails_alone(rec, tmp_path):
    session = snapshot_sheet(rec, tmp_path / "session.png")
    utc = snapshot_sheet(rec, tmp_path / "utc.png", "--label", "utc")
    assert session.shape == utc.shape
    differ = np.argwhere((session != utc).any(axis=2))[:, 0]
    thumb_h = (session.shape[0] - GAP_PX) // 2 - GAP_PX - CAPTION_PX
    # Only caption rows differ: below each row of thumbnails, above the next.
    for row in differ:
        within = (row - GAP_PX) % (thumb_h + CAPTION_PX + GAP_PX)
        assert thumb_h <= within < thumb_h + CAPTION_PX
    assert len(differ)


def snapshot_sheet(rec, out, *args):
    fbrec("contact-sheet", rec, out, "--grid", "3x2", *args, check=0)
    return picture(out)


@pytest.mark.parametrize("start, captions", [
    (START, ["13:04:00.25Z", "13:04:05.00Z", "13:04:09.75Z"]),
    # Over midnight the date comes too.
    (calendar.timegm((2026, 12, 31, 23, 59, 55, 0, 0, 0)),
     ["2026-12-31 23:59:55.00Z", "2026-12-31 23:59:59.75Z", "2027-01-01 00:00:04.50Z"]),
])
def test_utc_captions(tmp_path, start, captions):
    directory = str(timed(tmp_path / "rec", start))
    account = Account.of(directory)
    assert utc_captions(account, account.sample_times(3)) == captions


def png_frames(out):
    return [picture(os.path.join(str(out), name)) for name in sorted(os.listdir(str(out)))]


@pytest.mark.parametrize("clock, texts", [
    ("session", ["0:00:0%d" % int(1.5 + k / 2) for k in range(10)]),
    ("utc", ["2027-01-03 13:04:0%d UTC" % int(1.75 + k / 2) for k in range(10)]),
])
def test_a_clock_is_burnt_into_every_frame_and_nothing_else(rec, tmp_path, clock, texts):
    # From 1.5 s the picture stands still until 4.2 s: the clock alone changes, and a frame
    # whose change rectangles left its box out would repeat the file before it.
    plain = exported(rec, tmp_path / "plain", "--from", "1.5", "--to", "6")
    clocked = exported(rec, tmp_path / "clocked", "--from", "1.5", "--to", "6",
                       "--clock", clock)
    assert len(clocked) == len(plain) == 10
    for k, (got, bare) in enumerate(zip(clocked, plain)):
        wanted = Image.fromarray(bare)
        stamp.on_image(wanted, texts[k])
        assert np.array_equal(got, np.array(wanted)), "frame %d" % k


def gif_times(path):
    """Start seconds of each frame of an animation."""
    image, times, at = Image.open(str(path)), [], 0
    for k in range(image.n_frames):
        image.seek(k)
        times.append(at / 1000)
        at += image.info["duration"]
    return times, at / 1000


# A frame per change, and while the picture stands still a frame at each second at which the
# clock's text changes: on the session clock at whole seconds, in UTC a quarter second sooner.
@pytest.mark.parametrize("args, times, length", [
    (["--clock", "session"], [0, 1, 1.5, 2, 3, 4, 4.2, 5, 6, 7, 8, 9], END),
    (["--clock", "utc"], [0, .75, 1.5, 1.75, 2.75, 3.75, 4.2, 4.75, 5.75, 6.75, 7, 7.75, 8.75],
     END),
    ([], TIMES, END),
    (["--clock", "session", "--follow"], [0, 1, 1.5, 2, 3, 4, 4.2, 5, 6, 7, 8, 9], END),
    # Idle gaps cut to a second: the clock shows the recording's time, ticking on the output's.
    # Each gap is cut: 0-1.5 s to 0-1 s, 1.5-4.2 s to 1-2 s, 4.2-7 s to 2-3 s, 7-9.5 s to 3-4 s.
    (["--clock", "session", "--idle-limit", "1"], [0, 1, 1.5, 2, 2.8, 3], 4.0),
    (["--clock", "session", "--from", "2027-01-03T13:04:02.250Z", "--to", "0:05"],
     [0, 1, 2, 2.2], 3.0),
])
def test_a_variable_rate_export_adds_a_frame_where_the_clock_ticks(rec, tmp_path, args, times,
                                                                  length):
    out = tmp_path / "out.gif"
    fbrec("export", rec, out, *args, check=0)
    got, total = gif_times(out)
    assert got == pytest.approx(times, abs=0.011)
    assert total == pytest.approx(length, abs=0.011)
