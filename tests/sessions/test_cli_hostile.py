"""Every command against hostile recordings, outputs and arguments: each run is a new process
bounded in time (a FIFO must never stall it), its peak memory measured with wait4, its stderr
free of tracebacks, and the tree around the recording and the named output the same after it
as before (names, kinds, sizes, mtimes, link targets)."""

import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import hostile
import sessionkit
from fbrec import keyframes
from fbrec.stream import Encoder

from tool import environment

W, H = 199, 121
# Peak resident memory of one command: an interpreter with numpy, Pillow or pygame loaded
# takes about 60-100 MB here; a chunk read whole is at most 16 MiB, a keyframe's records
# 52 KiB at this size. A 4 GB file read whole, or a bomb inflated, would go far past it.
PEAK_MIB = 300
RUN_SECONDS = 60
VIEW_SECONDS = 3.0  # the viewer plays until told to stop: interrupted after this long
# Where a process sleeps when it waits for the other end of a pipe (/proc/PID/wchan).
PIPE_WAITS = ("wait_for_partner", "fifo_open", "pipe_read", "pipe_wait", "pipe_write")
# Exit statuses: done, failed, usage, done with files passed over, interrupted (view).
DONE, FAILED, USAGE, PASSED_OVER, INTERRUPTED = 0, 1, 2, 3, 130

Run = collections.namedtuple("Run", "args status stdout stderr peak_mib waiting")


def bounded(args, cwd, interrupt_after=None):
    """Runs fbrec ARGS to its end, killed after RUN_SECONDS (a hang fails the test)."""
    env = dict(environment(), SDL_VIDEODRIVER="dummy", PYGAME_HIDE_SUPPORT_PROMPT="1")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([sys.executable, "-m", "fbrec"] + [str(a) for a in args],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                   cwd=str(cwd))
        started, waiting = time.time(), None
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            elapsed = time.time() - started
            if interrupt_after is not None and waiting is None and elapsed > interrupt_after:
                with open("/proc/%d/wchan" % process.pid) as f:
                    waiting = f.read()
                process.send_signal(signal.SIGINT)
            if elapsed > RUN_SECONDS:
                process.kill()
                os.wait4(process.pid, 0)
                process.returncode = -9
                raise AssertionError("still running after %d s: %s" % (RUN_SECONDS, args))
            time.sleep(0.02)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Run(args, process.returncode, out.read().decode(), err.read().decode(),
                   usage.ru_maxrss / 1024.0, waiting)


def problems(run, statuses, command):
    """What is wrong with a run: a traceback, a status not expected, a failure that is not
    one line naming the command, a hang in a pipe, too much memory."""
    found = []
    if "Traceback" in run.stderr:
        found.append("traceback")
    if run.status not in statuses:
        found.append("status %d, not %s" % (run.status, statuses))
    if run.status == FAILED:
        lines = run.stderr.strip().splitlines()
        if not lines or not lines[-1].startswith("fbrec %s: " % command):
            found.append("failure not one line naming the command")
    if run.waiting and run.waiting.strip() in PIPE_WAITS:
        found.append("waiting in %s" % run.waiting)
    if run.peak_mib > PEAK_MIB:
        found.append("peak %.0f MiB" % run.peak_mib)
    return ["%s: %s\n%s" % (" ".join(map(str, run.args)), p, run.stderr[-2000:]) for p in found]


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """A sound recording with its index, and a raw stream to record."""
    root = tmp_path_factory.mktemp("hostile")
    rec = str(root / "rec")
    frames = sessionkit.text_frames(W, H, 8)
    sessionkit.write_recording(rec, W, H, frames)
    keyframes.open_index(rec, seconds=1.0)
    encoder = Encoder(W, H)
    stream = root / "stream.bin"
    stream.write_bytes(b"".join(encoder.update(f) for f in frames[:3]))
    return rec, stream


# The commands that meet a hostile recording at ROOT/rec: (name, args, output it may write).
def _commands(root, stream):
    rec = root / "rec"
    return [
        ("info", ["info", rec], None),
        ("index", ["index", rec], None),
        ("snapshot", ["snapshot", rec, root / "shot.png"], "shot.png"),
        ("export", ["export", rec, root / "clip.gif"], "clip.gif"),
        ("contact-sheet", ["contact-sheet", rec, root / "sheet.png", "--grid", "2x2"], "sheet.png"),
        ("view", ["view", rec], None),
        ("record", ["record", stream, rec, "--size", "%dx%d" % (W, H), "--force"], "rec"),
    ]


# Status of the reading commands, and of record --force into the recording, per class.
EXPECTED = {
    "fifo data file": (PASSED_OVER, FAILED),
    "fifo head": (FAILED, FAILED),
    "fifo lock": (DONE, FAILED),
    "fifo keyframe": (DONE, DONE),
    "data file links out": (PASSED_OVER, FAILED),
    "data file links to /dev/zero": (PASSED_OVER, FAILED),
    "head links out": (FAILED, FAILED),
    "index links out": (DONE, FAILED),
    "index is a file": (DONE, FAILED),
    "temporaries planted": (DONE, FAILED),
    "sparse 4 GB data file": (PASSED_OVER, DONE),
    "zlib bomb keyframe": (DONE, DONE),
    "tampered manifest rows": (DONE, DONE),
    "head claims 2^32-1 files": (PASSED_OVER, DONE),
    "head (0, 0, 0) with files": (DONE, DONE),
    "empty head": (DONE, DONE),
}


def _one(base, tmp_path, name, command):
    rec_base, stream = base
    root = tmp_path / name.replace(" ", "_").replace("/", "_") / command
    root.mkdir(parents=True)
    shutil.copytree(rec_base, str(root / "rec"))
    hostile.decoys(str(root / "outside"))
    hostile.RECORDINGS[name](str(root / "rec"), str(root / "outside"))
    _, args, output = [c for c in _commands(root, stream) if c[0] == command][0]
    skip = [os.path.join("rec", keyframes.INDEX_DIR)] + ([output] if output else [])
    before = hostile.tree(str(root), skip)
    run = bounded(args, root, VIEW_SECONDS if command == "view" else None)
    reading, recording = EXPECTED[name]
    statuses = {"record": (recording,), "view": (INTERRUPTED,) if reading != FAILED else (FAILED,)}
    if name == "sparse 4 GB data file":
        # Grown in place, the file leaves the directory's mtime as it was: a seek from the
        # keyframe after it never reads it, and finds nothing to pass over.
        statuses.update(snapshot=(DONE, PASSED_OVER), **{"contact-sheet": (DONE, PASSED_OVER)})
    found = problems(run, statuses.get(command, (reading,)), command)
    after = hostile.tree(str(root), skip)
    if after != before:
        changed = sorted(set(before.items()) ^ set(after.items()))
        found.append("%s: changed %s" % (" ".join(map(str, args)), changed[:4]))
    return found, run


def test_every_command_against_every_hostile_recording(base, tmp_path):
    jobs = [(name, command) for name in sorted(hostile.RECORDINGS)
            for command, _, _ in _commands(tmp_path, base[1])]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda job: _one(base, tmp_path, *job), jobs))
    found = [p for problems_found, _ in results for p in problems_found]
    assert not found, "\n\n".join(found)
    peak = max(run.peak_mib for _, run in results)
    assert peak < PEAK_MIB
