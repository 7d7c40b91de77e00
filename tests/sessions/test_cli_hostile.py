"""Every command against hostile recordings, outputs and arguments: each run is a new process
bounded in time (a FIFO must never stall it), its peak memory measured with wait4, its stderr
free of tracebacks, and the tree around the recording and the named output the same after it
as before (names, kinds, sizes, mtimes, link targets)."""

import collections
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import hostile
import sessionkit
from fbrec import keyframes, marks
from fbrec.stream import Encoder

from tool import environment

W, H = 199, 121
# Peak resident memory of one command: 22-51 MiB measured here (the viewer with pygame the
# most); a chunk is read whole only up to 16 MiB, a keyframe's records are 52 KiB at this size.
# A 4 GB file read whole, or the bomb's 16 MiB inflated, would go past it. Under the sanitizers
# freed memory waits in AddressSanitizer's quarantine (up to 256 MiB) and every byte has its
# shadow: the bound is wider there, still far below a 4 GB read.
PEAK_MIB = 1024 if os.environ.get("FBEXT_SANITIZED") else 128
RUN_SECONDS = 60
VIEW_SECONDS = 2.0  # the viewer plays until told to stop: interrupted after this long
# Where a process sleeps when it waits for the other end of a pipe (/proc/PID/wchan).
PIPE_WAITS = ("wait_for_partner", "fifo_open", "pipe_read", "pipe_wait", "pipe_write")
# Exit statuses: done, failed, usage, done with files passed over, interrupted (view).
DONE, FAILED, USAGE, PASSED_OVER, INTERRUPTED = 0, 1, 2, 3, 130

Run = collections.namedtuple("Run", "args status stdout stderr peak_mib waiting")


# Starts the command from a small interpreter of its own and reports its status and peak
# memory (getrusage of the waited child): the maxrss of a process started straight from the
# test process would begin at the test process's own, which exec keeps.
MEASURE = r"""
import resource, subprocess, sys
child = subprocess.Popen(sys.argv[2:])
while child.returncode is None:
    try:
        child.wait()
    except KeyboardInterrupt:  # the command's own to handle
        pass
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (child.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
"""


def bounded(args, cwd, interrupt_after=None):
    """Runs fbrec ARGS to its end, killed after RUN_SECONDS (a hang fails the test)."""
    env = dict(environment(), SDL_VIDEODRIVER="dummy", PYGAME_HIDE_SUPPORT_PROMPT="1")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as result:
        command = [sys.executable, "-m", "fbrec"] + [str(a) for a in args]
        process = subprocess.Popen([sys.executable, "-c", MEASURE, result.name] + command,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                   cwd=str(cwd), start_new_session=True)
        started, waiting = time.time(), None
        while process.poll() is None:
            elapsed = time.time() - started
            if interrupt_after is not None and waiting is None and elapsed > interrupt_after:
                with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                    child = int(f.read().split()[0])
                with open("/proc/%d/wchan" % child) as f:
                    waiting = f.read()
                os.killpg(process.pid, signal.SIGINT)
            if elapsed > RUN_SECONDS:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise AssertionError("still running after %d s: %s" % (RUN_SECONDS, args))
            time.sleep(0.02)
        status, peak_kib = map(int, result.read().split())
        out.seek(0)
        err.seek(0)
        return Run(args, status, out.read().decode(), err.read().decode(), peak_kib / 1024.0,
                   waiting)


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
    reader = sessionkit.write_recording(rec, W, H, frames)
    # Marked once, so that a mark only appends: the directory stays as it was.
    marks.add_marker(reader, 0.0, "start")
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
        ("mark", ["mark", rec, "--at", "0.5", "a marker"], os.path.join("rec", "marks")),
        ("verify", ["verify", rec], None),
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
    # record --force: names no writer gives are not its to remove.
    "non-ASCII digits in names": (DONE, FAILED),
    "times start out of range": (DONE, DONE),
    # record --force: only a regular file is removed.
    "marks links out": (DONE, FAILED),
    "fifo marks": (DONE, FAILED),
    "sparse 4 GB marks": (DONE, DONE),
}
# What the readers make do with, but the recording's digests see as changed since its close:
# info names it (its digests line) and ends with PASSED_OVER.
DIGESTS_SEE = ("head (0, 0, 0) with files", "empty head", "times start out of range")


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
    if name in ("index links out", "index is a file"):
        statuses["index"] = (FAILED,)  # its job is the index on disk; the others go on
    # A marker goes on whatever the data files hold; a marks file that is not one is never
    # written, and info names it as damage.
    statuses["mark"] = (FAILED,) if reading == FAILED or name in hostile.MARKS_SPOILT else (DONE,)
    if name in hostile.MARKS_SPOILT or name in DIGESTS_SEE:
        statuses["info"] = (PASSED_OVER,)
    # verify names what changed (PASSED_OVER) or cannot check without a head file (FAILED).
    statuses["verify"] = (DONE,) if statuses.get("info", (reading,)) == (DONE,) else \
        (PASSED_OVER, FAILED)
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


def _fifo(path):
    os.mkfifo(str(path))


def _link_to_victim(path):
    os.symlink(str(path.parent / "outside" / "victim.txt"), str(path))


def _frames_dir(names):
    def make(path):
        path.mkdir()
        for name in names:
            (path / name).write_bytes(b"picture")
    return make


def _images(*kinds):
    """A folder of images: 'small' a 32x32 PNG, 'fifo' a pipe, 'zero' a link to /dev/zero,
    'huge' a PNG of 10000x10000 (a small file)."""
    def make(path):
        from PIL import Image
        path.mkdir()
        for i, kind in enumerate(kinds):
            name = path / ("%02d.png" % i)
            if kind == "small":
                Image.new("RGB", (32, 32), (i * 40, 80, 120)).save(str(name))
            elif kind == "fifo":
                os.mkfifo(str(name))
            elif kind == "zero":
                os.symlink("/dev/zero", str(name))
            else:
                Image.new("1", (10000, 10000)).save(str(name))
    return make


# (args with ROOT for the case's directory, what to make first {name: make(path)}, status,
# a part of stderr's last line, names the run may change).
OUTPUTS = [
    (["export", "REC", "ROOT/mine", "--force"], {"mine": _frames_dir(["000000.png", "notes.txt"])},
     FAILED, "mine: a directory holding notes.txt, which no export of frames writes; not "
     "replaced, --force or not", []),
    (["export", "REC", "ROOT/clip.mp4", "--force"], {"clip.mp4": _frames_dir(["holiday.mov"])},
     FAILED, "a directory holding holiday.mov", []),
    (["export", "REC", "ROOT/frames", "--force"],
     {"frames": _frames_dir(["000000.png", "000001.png"])}, DONE, "", ["frames"]),
    (["export", "REC", "ROOT/frames/"], {".tmp-frames": _frames_dir(["000000.png", "mine.txt"])},
     DONE, "", ["frames"]),
    (["export", "REC", "ROOT/clip.gif", "--force"], {"clip.gif": _fifo}, FAILED,
     "clip.gif: a pipe (FIFO); not replaced, --force or not", []),
    (["export", "REC", "ROOT/clip.gif", "--force"], {"clip.gif": _link_to_victim}, FAILED,
     "clip.gif: a symbolic link; not replaced, --force or not", []),
    (["export", "REC", "ROOT/frames", "--format", "frames", "--force"], {"frames": _link_to_victim}, FAILED,
     "frames: a symbolic link; not replaced", []),
    (["snapshot", "REC", "ROOT/shot.png"], {".tmp-shot.png": _link_to_victim}, DONE, "",
     ["shot.png"]),
    (["snapshot", "REC", "ROOT/link.png", "--force"], {"link.png": _link_to_victim}, FAILED,
     "link.png: a symbolic link; not replaced, --force or not", []),
    (["snapshot", "REC", "ROOT/shot.png", "--force"], {"shot.png": _frames_dir([])}, FAILED,
     "shot.png: a directory; not replaced", []),
    (["contact-sheet", "REC", "ROOT/sheet.png", "--force"], {"sheet.png": _fifo}, FAILED,
     "sheet.png: a pipe (FIFO); not replaced", []),
    (["serve", "synthetic", "--write", "ROOT/pipe", "--frames", 3], {"pipe": _fifo}, FAILED,
     "pipe: a pipe that no program reads", []),
    (["serve", "synthetic", "--write", "/dev/null", "--last-frame", "/dev/null", "--frames", 3],
     {}, DONE, "", []),
    (["serve", "synthetic", "--write", "ROOT/null", "--frames", 3],
     {"null": lambda path: os.symlink("/dev/null", str(path))}, DONE, "", []),
    (["serve", "synthetic", "--write", "ROOT/link.bin", "--force", "--frames", 3],
     {"link.bin": _link_to_victim}, FAILED, "link.bin: a symbolic link; not replaced", []),
    (["serve", "synthetic", "--write", "ROOT/s.bin", "--frames", 3],
     {".tmp-s.bin": _link_to_victim}, DONE, "", ["s.bin"]),
    (["serve", "ROOT/images", "--write", "ROOT/s.bin"], {"images": _images("small", "fifo")},
     FAILED, "01.png: a pipe (FIFO), not a regular file", []),
    (["serve", "ROOT/images", "--write", "ROOT/s.bin"], {"images": _images("small", "zero")},
     FAILED, "01.png: a symbolic link, not a regular file", []),
    (["serve", "ROOT/images", "--write", "ROOT/s.bin"], {"images": _images("small", "huge")},
     FAILED, "01.png: 10000x10000, the first image is 32x32", []),
    (["record", "STREAM", "ROOT/new", "--size", "%dx%d" % (W, H)],
     {"new": lambda path: (path.mkdir(), _link_to_victim(path / ".tmp-head"))}, DONE, "", ["new"]),
    # A link to another recording: --force once removed that recording's files.
    (["record", "STREAM", "ROOT/new", "--size", "%dx%d" % (W, H), "--force"],
     {"new": lambda path: os.symlink(str(path.parent / "rec"), str(path))}, FAILED,
     "new: a symbolic link; not recorded into, --force or not", []),
    (["record", "STREAM", "ROOT/new/", "--size", "%dx%d" % (W, H)],
     {"new": lambda path: os.symlink(str(path.parent / "outside" / "folder"), str(path))},
     FAILED, "a symbolic link; not recorded into", []),
    # No name of its own: the frames were once made beside the working directory, and "."
    # left an empty directory there when its rename failed.
    (["export", "REC", ".", "--force"], {}, FAILED, "names no output of its own", []),
    (["export", "REC", "", "--force"], {}, FAILED, "names no output of its own", []),
    (["export", "REC", "ROOT/frames/..", "--force"], {"frames": _frames_dir([])}, FAILED,
     "names no output of its own", []),
    (["export", "REC", "ROOT/empty/.", "--force"], {"empty": _frames_dir([])}, FAILED,
     "names no output of its own", []),
]


def test_a_contact_sheet_larger_than_its_cap_is_refused_before_any_work(base, tmp_path):
    # 50x50 cells of 199x121 at scale 1 are 10154x6954 pixels; at 1920x1600, 23 GB held whole.
    run = bounded(["contact-sheet", base[0], str(tmp_path / "sheet.png"), "--grid", "50x50",
                   "--scale", "1"], tmp_path)
    assert not problems(run, (USAGE,), "contact-sheet")
    assert run.stderr.strip().endswith("70610916 pixels, more than the 33554432 a sheet may "
                                       "have: a smaller --grid or --scale"), run.stderr
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("case", range(len(OUTPUTS)))
def test_outputs_are_replaced_only_by_the_rules_and_nothing_else_is_touched(base, tmp_path, case):
    args, makes, status, message, changes = OUTPUTS[case]
    rec_base, stream = base
    root = tmp_path
    shutil.copytree(rec_base, str(root / "rec"))
    hostile.decoys(str(root / "outside"))
    for name, make in makes.items():
        make(root / name)
    args = [str(a).replace("ROOT", str(root)).replace("REC", str(root / "rec"))
            .replace("STREAM", str(stream)) for a in args]
    skip = [os.path.join("rec", keyframes.INDEX_DIR)] + changes
    before = hostile.tree(str(root), skip)
    run = bounded(args, root)
    assert not problems(run, (status,), args[0])
    assert message in run.stderr.strip().splitlines()[-1] if message else True, run.stderr
    assert hostile.tree(str(root), skip) == before
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    # Nothing of the tool's own is left beside the output.
    made = set(makes)
    assert not [n for n in os.listdir(str(root)) if n.startswith(".tmp-") and n not in made]


def test_a_pipe_named_as_the_stream_is_written_into_and_stays_a_pipe(tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(str(pipe))
    # Held open before the writer comes, as by the program at the pipe's other end.
    fd = os.open(str(pipe), os.O_RDONLY | os.O_NONBLOCK)
    received = bytearray()
    finished = threading.Event()

    def drain():
        while True:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                data = None
            received.extend(data or b"")
            if not data:
                if finished.is_set():
                    return
                time.sleep(0.005)
    reader = threading.Thread(target=drain)
    reader.start()
    try:
        run = bounded(["serve", "synthetic", "--write", pipe, "--frames", 3], tmp_path)
    finally:
        finished.set()
        reader.join(10)
        os.close(fd)
    assert not problems(run, (DONE,), "serve")
    assert len(received) > 100000
    assert stat.S_ISFIFO(os.lstat(str(pipe)).st_mode)
    # Through a link to a pipe: stdout, the stream alone on it (the result line on stderr).
    piped = subprocess.run([sys.executable, "-m", "fbrec", "serve", "synthetic", "--write",
                            "/dev/stdout", "--frames", "3"], env=environment(), timeout=RUN_SECONDS,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == bytes(received)
    assert piped.stderr.decode().startswith("wrote /dev/stdout: 640x480")


# Every number is checked where it is parsed: exit status 2 and one line naming the argument.
ARGUMENTS = [
    ["snapshot", "REC", "ROOT/x.png", "--at", "nan"],
    ["snapshot", "REC", "ROOT/x.png", "--at", "inf"],
    ["snapshot", "REC", "ROOT/x.png", "--at", "-1"],
    ["snapshot", "REC", "ROOT/x.png", "--at", "1e308"],  # once an overflow in number_at
    ["snapshot", "REC", "ROOT/x.png", "--scale", "0.01"],
    ["export", "REC", "ROOT/x.gif", "--fps", "inf"],
    ["export", "REC", "ROOT/x.gif", "--fps", "nan"],
    ["export", "REC", "ROOT/x.gif", "--fps", "0"],
    ["export", "REC", "ROOT/x.gif", "--fps", "1e308"],  # once endless
    ["export", "REC", "ROOT/x.gif", "--fps", "1e-300"],  # once endless: a frame of 1e300 s
    ["export", "REC", "ROOT/x.mp4", "--fps", "1e-6"],  # once a traceback from the muxer
    ["record", "synthetic", "ROOT/r", "--fps", "1e-300"],
    ["serve", "synthetic", "--fps", "1e-300"],
    ["export", "REC", "ROOT/x.gif", "--from", "nan"],
    ["export", "REC", "ROOT/x.gif", "--to", "inf"],
    ["export", "REC", "ROOT/x.gif", "--scale", "1e400"],
    ["index", "REC", "--every", "inf"],
    ["index", "REC", "--every", "0"],
    ["index", "REC", "--every", "1e308"],  # once an overflow in the interval
    ["serve", "synthetic", "--port", "70000"],
    ["serve", "synthetic", "--port", "-1"],
    ["serve", "synthetic", "--frames", "-1"],
    ["serve", "synthetic", "--fps", "inf"],
    ["serve", "synthetic", "--fps", "1e308"],
    ["serve", "synthetic", "--clients", "1.5"],
    ["record", "-", "ROOT/r", "--size", "0x0"],
    ["record", "-", "ROOT/r", "--size", "640x480", "--chunk-bytes", "1073741824"],
    ["record", "-", "ROOT/r", "--size", "640x480", "--chunk-bytes", "1000"],
    ["record", "-", "ROOT/r", "--size", "640x480", "--seconds", "inf"],
    ["record", "-", "ROOT/r", "--size", "640x480", "--keep", "nan"],
    ["contact-sheet", "REC", "ROOT/x.png", "--grid", "0x3"],
    ["contact-sheet", "REC", "ROOT/x.png", "--scale", "nan"],
    ["view", "REC", "--speed", "nan"],
    ["view", "REC", "--scale", "inf"],
]


def test_every_number_is_checked_where_it_is_parsed(base, tmp_path):
    rec = base[0]
    runs = []
    jobs = [[a.replace("ROOT", str(tmp_path)).replace("REC", rec) for a in args]
            for args in ARGUMENTS]
    with ThreadPoolExecutor(max_workers=8) as pool:
        runs = list(pool.map(lambda args: bounded(args, tmp_path), jobs))
    for args, run in zip(ARGUMENTS, runs):
        lines = run.stderr.strip().splitlines()
        assert run.status == USAGE and len(lines) == 1, (args, run.stderr)
        assert "argument %s" % [a for a in args if a.startswith("--")][-1] in lines[0], lines
    assert os.listdir(str(tmp_path)) == []
