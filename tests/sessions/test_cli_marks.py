"""fbrec mark, and the markers where the tools show them: info, and chapters of a video."""

import json
import shutil
import struct
import subprocess
import time
import zlib

import pytest

import sessionkit
from fbrec import layout
from fbrec.layout import writer_holding
from tool import fbrec, info, start_fbrec

W, H = 96, 64


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    """Changes a file every 0.1 s, for 27 s."""
    directory = tmp_path_factory.mktemp("marks") / "rec"
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 100),
                               chunk_bytes=2048)
    return directory


@pytest.fixture
def copy(rec, tmp_path):
    return sessionkit.copied(rec, tmp_path)


def test_a_mark_is_listed_by_info_at_its_time(copy):
    duration = info(copy)["duration"]
    done = fbrec("mark", copy, "--at", 2.5, "login ✓", check=0)
    assert done.stdout == "%s: marker at 2.500 s: login ✓\n" % copy
    fbrec("mark", copy, "--at", 0.75, "start", check=0)
    fbrec("mark", copy, "the end", check=0)  # without --at: the end
    report = info(copy)
    assert report["markers"] == [{"at": 0.75, "text": "start"}, {"at": 2.5, "text": "login ✓"},
                                 {"at": duration, "text": "the end"}]
    assert report["markers_problem"] is None
    table = fbrec("info", copy, check=0).stdout
    assert "markers      0.750 s start; 2.500 s login ✓; %.3f s the end" % duration in table


@pytest.mark.parametrize("args, status, message", [
    (["--at", "999", "late"], 2, "--at 999 is not within the recording (0 to "),
    (["--at", "-1", "early"], 2, "not a time from 0 to"),
    (["--at", "1", "two\nlines"], 2, "holds a control character: two\\u000alines"),
    (["--at", "1", "x" * 300], 2, "at most 256 bytes in UTF-8, not 300"),
    (["--at", "1", ""], 2, "a marker needs a text"),
])
def test_a_mark_that_cannot_be_put_is_refused_in_one_line(copy, args, status, message):
    done = fbrec("mark", copy, *args, check=status)
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert not (copy / layout.MARKS_NAME).exists()


def test_info_escapes_what_a_marks_file_holds_and_names_its_damage(copy):
    # As a hostile file has them: a marker whose text clears the screen, then a bad check.
    fbrec("mark", copy, "--at", 1, "ok", check=0)
    path = copy / layout.MARKS_NAME
    data = path.read_bytes()
    end = 16 + 4 + struct.unpack_from("<H", data, 16)[0] + 4  # the marker's record; its seal after
    evil = data[16:end].replace(b"ok", b"\x1b[")  # same length; its check made again
    evil = evil[:-4] + struct.pack("<I", zlib.crc32(evil[:-4]) & 0xFFFFFFFF)
    path.write_bytes(data[:16] + evil + data[end:] + b"\x04\x00\x01\x00" + b"\x00" * 8)
    done = fbrec("info", copy, check=3)
    assert "\x1b" not in done.stdout
    assert "markers      1.000 s \\u001b[" in done.stdout
    assert "  %s: damaged record at byte %d" % (path, len(data)) in done.stdout


def test_marks_while_recording_and_at_once_all_land(tmp_path):
    directory = tmp_path / "live"
    recorder = start_fbrec("record", "synthetic", directory, "--fps", 20, "--seconds", 4)
    deadline = time.time() + 30
    while not (writer_holding(str(directory)) and len(list(directory.glob("*.out"))) > 3):
        assert time.time() < deadline and recorder.poll() is None
        time.sleep(0.05)
    fbrec("mark", directory, "--at", 0, "while recording", check=0)
    runs = [start_fbrec("mark", directory, "--at", 0.1, "at once %d" % n) for n in range(4)]
    for run in runs:
        assert run.wait(timeout=60) == 0, run.stderr.read()
    assert recorder.wait(timeout=60) == 0, recorder.stderr.read()
    report = info(directory)
    assert sorted(m["text"] for m in report["markers"]) == \
        ["at once 0", "at once 1", "at once 2", "at once 3", "while recording"]
    assert [m["at"] for m in report["markers"]] == [0.0] + [pytest.approx(0.1)] * 4
    assert report["markers_problem"] is None


av = pytest.importorskip("av")


@pytest.mark.parametrize("suffix", [".mp4", ".mkv", ".webm"])
def test_a_video_carries_the_markers_as_chapters_on_its_clock(copy, tmp_path, suffix):
    for at, text in ((1.0, "before the part"), (3.25, "inside ✓"), (7.5, "later"),
                     (8.5, "after the part")):
        fbrec("mark", copy, "--at", at, text, check=0)
    out = tmp_path / ("clip" + suffix)
    fbrec("export", copy, out, "--from", 2, "--to", 8, check=0, timeout=120)
    with av.open(str(out)) as container:
        chapters = [(float(c["start"] * c["time_base"]), float(c["end"] * c["time_base"]),
                     c["metadata"]["title"]) for c in container.chapters()]
    # Shifted by --from; each lasts to the next, the last to the end of the export, and the
    # part before the first is a chapter of its own (an MP4 chapter track starts at 0).
    assert chapters == [(0.0, pytest.approx(1.25), "start"),
                        (pytest.approx(1.25), pytest.approx(5.5), "inside ✓"),
                        (pytest.approx(5.5), pytest.approx(6.0), "later")]
    if shutil.which("ffprobe"):
        probed = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_chapters", "-of", "json", str(out)],
            capture_output=True, check=True).stdout)["chapters"]
        assert [(float(c["start_time"]), c["tags"]["title"]) for c in probed] == \
            [(0.0, "start"), (pytest.approx(1.25), "inside ✓"), (pytest.approx(5.5), "later")]
