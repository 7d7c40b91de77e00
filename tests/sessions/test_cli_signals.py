"""SIGINT and SIGTERM stop every long-running command with one status each (130, 143), after
the command has closed what it writes: a recording stays whole, an export leaves no temporary
file, and stderr says which signal it was."""

import os
import re
import shutil
import signal
import time

import pytest

import sessionkit
from fbrec.recording import Writer

from tool import info, start_fbrec, start_server

W, H = 199, 121
STATUSES = {signal.SIGINT: 130, signal.SIGTERM: 143}
VIEW = {"SDL_VIDEODRIVER": "dummy", "PYGAME_HIDE_SUPPORT_PROMPT": "1"}


def _until(ready, what, seconds=30):
    deadline = time.time() + seconds
    while not ready():
        assert time.time() < deadline, "not %s after %d s" % (what, seconds)
        time.sleep(0.05)


def _catches(process, signum):
    """Whether the process has a handler of its own for signum (/proc/PID/status SigCgt)."""
    with open("/proc/%d/status" % process.pid) as f:
        caught = [int(line.split()[1], 16) for line in f if line.startswith("SigCgt:")][0]
    return bool(caught & 1 << (signum - 1))


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("signals") / "rec"
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 4))
    return directory


# Each starts a command and returns (process, check after it ended) once it is at work.

def _serve(tmp_path, rec):
    server, _ = start_server("synthetic", "--fps", 10)
    return server, None


def _record(tmp_path, rec):
    _, url = start_server("synthetic", "--fps", 10)
    directory = tmp_path / "recorded"
    recorder = start_fbrec("record", url, directory)
    _until(lambda: (directory / "1.out").exists(), "recording")

    def kept():
        report = info(directory)
        assert report["chain_ok"] and report["head"]["files"] == report["files"] >= 2
    return recorder, kept


def _view(tmp_path, rec):
    viewer = start_fbrec("view", rec, "--stay", env=VIEW)
    _until(lambda: _catches(viewer, signal.SIGTERM), "handling SIGTERM")
    time.sleep(1.0)  # the window open and playing
    return viewer, None


def _web(tmp_path, rec):
    web = start_fbrec("web", rec)
    assert web.stdout.readline().startswith("serving http://127.0.0.1:")
    return web, None


def _export_following(tmp_path, rec):
    directory = str(tmp_path / "growing")
    from fbrec.stream import Encoder
    encoder = Encoder(W, H)
    writer = Writer(directory, W, H)  # held open: the export follows it
    for frame in sessionkit.text_frames(W, H, 1):  # the second update ends the first
        writer.append(encoder.update(frame))
    writer.sync()  # the head file names them
    out = tmp_path / "followed.gif"
    exporter = start_fbrec("export", directory, out, "--follow")
    _until(lambda: any(n.startswith(".tmp-") for n in os.listdir(str(tmp_path))), "exporting")

    def nothing_left():
        writer.close()
        assert not out.exists()
        assert not [n for n in os.listdir(str(tmp_path)) if n.startswith(".tmp-")]
    return exporter, nothing_left


COMMANDS = {"serve": _serve, "record": _record, "view": _view, "web": _web,
            "export --follow": _export_following}


@pytest.mark.parametrize("signum", sorted(STATUSES), ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_signal_gives_one_status_in_every_command(tmp_path, rec, command, signum):
    process, check = COMMANDS[command](tmp_path, rec)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=30)
    assert "Traceback" not in stderr, stderr
    assert process.returncode == STATUSES[signum], (process.returncode, stderr)
    assert "stopped by %s" % signal.Signals(signum).name in stderr, stderr
    if check is not None:
        check()


@pytest.fixture(scope="module")
def long_rec(tmp_path_factory):
    """Ten minutes of a few changes: a fixed-rate export of it takes seconds."""
    directory = tmp_path_factory.mktemp("long") / "rec"
    frames = sessionkit.text_frames(W, H, 20)
    sessionkit.write_timed_recording(str(directory), W, H, frames,
                                     [k * 30.0 for k in range(len(frames))], 600.0)
    return directory


def _export_mp4(tmp_path, rec):
    pytest.importorskip("av")
    out = tmp_path / "long.mp4"
    exporter = start_fbrec("export", rec, out, "--fps", 30)
    _until(lambda: any(n.startswith(".tmp-") for n in os.listdir(str(tmp_path))), "exporting")

    def nothing_left():
        assert sorted(os.listdir(str(tmp_path))) == []
    return exporter, nothing_left


# A user pressing Ctrl-C again and again, or a supervisor repeating SIGTERM: the signals after
# the first land anywhere in the stop's own closing (the recording's head file, the temporary
# export, the status line, the flush at exit).
@pytest.mark.parametrize("signum", sorted(STATUSES), ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("command", sorted(COMMANDS) + ["export"])
def test_signals_after_the_first_leave_the_stop_to_finish(tmp_path, rec, long_rec, command, signum):
    work = tmp_path / "work"
    work.mkdir()
    start = _export_mp4 if command == "export" else COMMANDS[command]
    process, check = start(work, long_rec if command == "export" else rec)
    process.send_signal(signum)
    deadline = time.time() + 30
    while process.poll() is None and time.time() < deadline:
        process.send_signal(signum)
        time.sleep(0.001)
    _, stderr = process.communicate(timeout=30)
    assert "Traceback" not in stderr, stderr
    assert process.returncode == STATUSES[signum], (process.returncode, stderr)
    assert stderr.splitlines()[-1] == "fbrec %s: stopped by %s" % (
        command.split()[0], signal.Signals(signum).name), stderr
    if check is not None:
        check()


def _children(process):
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        return [int(pid) for pid in f.read().split()]


@pytest.mark.skipif(shutil.which("tesseract") is None, reason="needs Debian's tesseract-ocr")
@pytest.mark.parametrize("signum", sorted(STATUSES), ids=lambda s: signal.Signals(s).name)
def test_a_signal_stops_the_text_readers_at_once(tmp_path, signum):
    # Each worker reads a whole recording, here for seconds; the stop does not wait for them.
    root = tmp_path / "root"
    width, height = 640, 480
    frames = sessionkit.text_frames(width, height, 100)
    sessionkit.write_timed_recording(str(root / "one"), width, height, frames,
                                     [k * 3.0 for k in range(len(frames))], 300.0)
    shutil.copytree(str(root / "one"), str(root / "two"))
    reading = start_fbrec("index", root, "--text")
    _until(lambda: len(_children(reading)) >= 2, "reading")
    workers = _children(reading)
    time.sleep(1.0)
    reading.send_signal(signum)
    began = time.time()
    _, stderr = reading.communicate(timeout=60)
    took = time.time() - began
    assert "Traceback" not in stderr, stderr
    assert reading.returncode == STATUSES[signum], (reading.returncode, stderr)
    assert took < 3, "stopped %.1f s after the signal" % took
    for pid in workers:
        assert not os.path.exists("/proc/%d" % pid) or \
            open("/proc/%d/stat" % pid).read().split()[2] == "Z", "worker %d runs on" % pid


def test_a_stop_while_the_command_starts_gives_its_status_and_no_traceback(rec):
    # Ctrl-C a moment after starting fbrec: while the interpreter starts (beyond the command's
    # reach, and not asserted), while the commands load, parse or run.
    for step in range(40):
        process = start_fbrec("info", rec)
        time.sleep(step * 0.01)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
        ours = re.findall(r'File "[^"]*fbrec/(?:cli/|__main__\.py)[^"]*"', stderr)
        assert not ours, (step, stderr)
        if "Traceback" not in stderr:  # else the interpreter's own start-up was cut short
            assert process.returncode in (0, 130, -signal.SIGINT), (step, process.returncode,
                                                                     stderr)
