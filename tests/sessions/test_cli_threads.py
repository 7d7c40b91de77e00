"""The threads a command runs: none idle in the numeric libraries under numpy, and the video
encoder's as chosen or as --threads says (read back from what x264 writes into the stream)."""

import re
import subprocess
import sys

import pytest

import sessionkit
from fbrec import cli
from fbrec.cli import encoders
from tool import environment, fbrec

pytest.importorskip("av")

W, H = 199, 121  # 8 rows of macroblocks: x264 left to itself takes 4 frame threads or more

# An export run by the command's own entry point, then the threads the process still has and
# whether it loaded numpy: the encoders' threads end with the export (on a loaded machine a
# moment after it, so the count is given up to 3 s to fall to one), a numeric pool's stay.
EXPORT_THEN_COUNT = """
import os, sys, time
from fbrec.cli import main
status = main(sys.argv[1:])
deadline = time.monotonic() + 3
while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
    time.sleep(0.05)
print(status, len(os.listdir("/proc/self/task")), "numpy" in sys.modules)
"""


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("threads") / "rec"
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 6))
    return directory


def threads_after_export(rec, out, env):
    done = subprocess.run([sys.executable, "-c", EXPORT_THEN_COUNT, "export", str(rec), str(out)],
                          env=environment(env), capture_output=True, text=True, timeout=60)
    status, threads, numpy = done.stdout.split()[-3:]
    assert (status, numpy) == ("0", "True"), done.stderr
    return int(threads)


def test_numpy_loaded_by_a_command_starts_no_pool_unless_the_user_sets_one(rec, tmp_path):
    unset = dict((name, None) for name in cli.POOL_VARIABLES)
    users = dict(unset, OPENBLAS_NUM_THREADS="4", OMP_NUM_THREADS="4")
    limited = threads_after_export(rec, tmp_path / "limited.mp4", unset)
    chosen = threads_after_export(rec, tmp_path / "users.mp4", users)
    assert limited == 1
    assert chosen > limited  # the user's own setting wins


def x264_settings(path):
    """The options x264 wrote into the stream, as a dict."""
    data = path.read_bytes()
    line = re.search(rb"x264 - core .*? - options: ([^\0]*)", data).group(1).decode()
    return dict(item.split("=", 1) for item in line.split())


@pytest.mark.parametrize("suffix", [".mp4", ".mkv"])
@pytest.mark.parametrize("args, threads", [([], "1"), (["--threads", "3"], "3")])
def test_the_video_encoder_runs_the_threads_chosen_or_asked_for(rec, tmp_path, suffix, args,
                                                                 threads):
    out = tmp_path / ("v" + suffix)
    fbrec("export", rec, out, *args, check=0)
    assert x264_settings(out)["threads"] == threads


@pytest.mark.parametrize("size, cores, threads", [
    ((1920, 1080), 15, 8),
    ((3840, 2160), 15, 8),   # at most 8, however large
    ((1920, 1080), 3, 3),    # no more than the cores
    ((640, 480), 15, 2),
    ((W, H), 15, 1),
    ((1, 1), 1, 1),
])
def test_chosen_threads_follow_the_picture_size_and_the_cores(size, cores, threads):
    assert encoders.encoder_threads(size, cores) == threads
