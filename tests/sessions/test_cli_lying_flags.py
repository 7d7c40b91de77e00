"""Times files whose flags lie about the data while their checks pass: the readers that decode
a file compare its update starts with the flags, name each mismatch and go by the data."""

import os
import shutil

import pytest
from PIL import Image

import sessionkit
from fbrec import layout
from tool import fbrec

pytest.importorskip("numpy")

W, H = 128, 64
TICKS = 9  # one update a file, 0.1 s apart: a tick of --fps 10 on every file


def _one_update_a_file(directory):
    frames = sessionkit.text_frames(W, H, TICKS - 1)
    sessionkit.write_timed_recording(directory, W, H, frames, [k / 10 for k in range(TICKS)],
                                     (TICKS - 1) / 10)


def _updates_past_the_front(directory):
    # Files of 8 blocks, each holding the end of one update and the start of the next past
    # its first 1024 bytes.
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 12), chunk_bytes=4096)


LIES = [
    # (what, recording, flags of file N as the times file then says, what info names)
    ("update starts on odd files only", _one_update_a_file,
     lambda n, f: f if n % 2 else 0, "0.out: the times file says no update start"),
    ("update starts missing on some", _one_update_a_file,
     lambda n, f: 0 if n in (2, 3, 6) else f, "2.out: the times file says no update start"),
    ("later starts cleared", _updates_past_the_front,
     lambda n, f: f & ~layout.FLAG_LATER_START, "the data an update start past"),
    ("a later start where there is none", _one_update_a_file,
     lambda n, f: f | layout.FLAG_LATER_START, "0.out: the times file says an update start past"),
]


@pytest.fixture(scope="module")
def honest(tmp_path_factory):
    """{recording maker: its honest directory}, each lie copying one."""
    base = tmp_path_factory.mktemp("honest")
    made = {}
    for maker in set(row[1] for row in LIES):
        made[maker] = str(base / maker.__name__)
        maker(made[maker])
    return made


def _ticks(directory):
    done = fbrec("info", directory, "--json", check=None)
    import json
    return int(round(json.loads(done.stdout)["duration"] * 10)) + 1


def _snapshots(directory, out, ticks, status):
    pictures = []
    for k in range(ticks):
        png = os.path.join(out, "at%d.png" % k)
        fbrec("snapshot", directory, png, "--at", k / 10, check=status)
        pictures.append(Image.open(png).convert("RGB").tobytes())
    return pictures


def _export(directory, out, *options):
    # A lie found is damage told, as a damaged file is: status 3, the frames written.
    done = fbrec("export", directory, out + os.sep, "--fps", 10, *options, check=3)
    assert "the times file says" in done.stderr
    names = sorted(os.listdir(out))
    return names, [Image.open(os.path.join(out, n)).convert("RGB").tobytes() for n in names]


@pytest.mark.parametrize("what, maker, change, named", LIES, ids=[row[0] for row in LIES])
@pytest.mark.parametrize("indexed", ["index built after the lie", "index built before it"])
def test_flags_that_lie_are_named_and_the_data_wins(tmp_path, honest, what, maker, change, named,
                                                    indexed):
    directory = str(tmp_path / "rec")
    shutil.copytree(honest[maker], directory)
    shutil.rmtree(os.path.join(directory, layout.INDEX_DIR), ignore_errors=True)
    if indexed == "index built before it":
        # Read back unchanged (the times file is not among what it compares): what its replay
        # learnt of each file is what the lie is checked with.
        fbrec("index", directory, check=0)
    sessionkit.relabel_times(directory, change)
    ticks = _ticks(honest[maker])
    os.mkdir(str(tmp_path / "honest"))
    os.mkdir(str(tmp_path / "lying"))
    truth = _snapshots(honest[maker], str(tmp_path / "honest"), ticks, 0)
    assert len(set(truth)) > 2  # the pictures change from tick to tick
    # The first snapshot builds the keyframe index, the others read it back.
    assert _snapshots(directory, str(tmp_path / "lying"), ticks, 3) == truth
    names, pictures = _export(directory, str(tmp_path / "frames"))
    assert names == ["%06d.png" % k for k in range(ticks)]
    assert pictures == truth
    # Without the index a file is checked only once played, after the pictures before it were
    # found on the flags' word; whatever those show, every tick keeps its number.
    assert _export(directory, str(tmp_path / "unindexed"), "--no-index")[0] == names
    done = fbrec("info", directory, check=3)
    assert named in done.stdout, done.stdout
    fbrec("info", honest[maker], check=0)
