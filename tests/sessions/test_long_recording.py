"""A recording past the old limit of 2^22 times records: 5 M chunks of tiny data files (weeks
at 10 chunks a second) and their digests, read and verified by every command with its clock,
in bounded memory; and the recorder's memory flat over 10^6 chunks (test_long_recorder.py)."""

import json
import os
import re
import subprocess
import sys

import pytest

from fbrec import files, layout
from fbrec.recording import MAX_MISSING_RUN, Reader

from sessionkit import (LONG_HEIGHT as HEIGHT, LONG_STEP_US as STEP_US, LONG_WIDTH as WIDTH,
                        remove_long_recording, write_long_recording)
from tool import environment

# FBREC_LONG_FILES makes it shorter while working on it; the suite takes the whole.
FILES = int(os.environ.get("FBREC_LONG_FILES", 5000000))
CHANGE_EVERY = FILES // 10


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    base = tmp_path_factory.mktemp("long")
    directory, spare = str(base / "rec"), str(base / "spare")
    os.mkdir(spare)
    write_long_recording(directory, FILES, CHANGE_EVERY, spare)
    yield directory
    remove_long_recording(directory)


def _fbrec(*args):
    """(stdout, peak RSS in MiB) of `fbrec ARGS`."""
    code = ("import resource, runpy, sys; sys.argv[0] = 'fbrec'\n"
            "try:\n    runpy.run_module('fbrec', run_name='__main__')\n"
            "finally:\n    sys.stderr.write('\\nRSS %d\\n' % "
            "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    process = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args],
                             env=environment(), capture_output=True, timeout=600)
    err = process.stderr.decode()
    assert "Traceback" not in err, err
    assert process.returncode == 0, (process.returncode, process.stdout, err)
    return process.stdout.decode(), int(err.rsplit("RSS ", 1)[1]) / 1024.0


# What a reader takes in: no more than this much memory, whatever the length (a list or set
# of every file's number or time would be hundreds of MiB at 5 M files)...
RSS_MIB = 96
# ...and what builds the keyframe index, but for its table of the files it read, 32 bytes a file
# (once the index is stored, readers read the table from its file).
BUILD_RSS_MIB = RSS_MIB + 32 * FILES / 2.0 ** 20


def test_info_keeps_the_clock_past_the_old_limit(long_recording):
    out, rss = _fbrec("info", long_recording, "--json")
    found = json.loads(out)
    assert found["clock"] == "recorded" and found["files"] == FILES
    assert found["duration"] == pytest.approx(FILES * STEP_US / 1e6)
    assert found["start_utc"].startswith("2023-11-14T22:13:20")
    assert found["updates"] == 10 and found["times_problem"] is None
    # The digests, far past the 2^22 file records once read whole, checked as the replay goes.
    assert (found["digests"]["status"], found["digests"]["files"]) == ("verified", FILES)
    assert rss < RSS_MIB, rss


def test_verify_walks_the_digests_in_bounded_memory(long_recording):
    if FILES == 5000000:
        assert os.path.getsize(layout.digests_path(long_recording)) > 86 * (1 << 22)
    out, rss = _fbrec("verify", long_recording, "--json")
    found = json.loads(out)
    assert (found["status"], found["files"], found["last"]) == ("verified", FILES, FILES - 1)
    assert rss < RSS_MIB, rss


@pytest.fixture(scope="module")
def indexed(long_recording):
    """The long recording with its keyframe index built, and the peak memory it took."""
    out, rss = _fbrec("index", long_recording)
    return long_recording, rss


def test_the_index_builds_and_checks_in_bounded_memory(indexed):
    directory, rss = indexed
    assert rss < BUILD_RSS_MIB, rss
    out, rss = _fbrec("index", directory)
    assert rss < RSS_MIB, rss


# (a time just after this file's, the file after which the picture is): an update is whole
# once the next begins, and the time it is whole at is that of its last file; the last update
# is whole at the end.
@pytest.mark.parametrize("at_file, whole", [
    (CHANGE_EVERY * 7 - 1, CHANGE_EVERY * 7 - 1),
    (CHANGE_EVERY * 7, CHANGE_EVERY * 7 - 1),
    (FILES - 1, FILES - 1),
])
def test_a_snapshot_anywhere_takes_its_file_by_the_clock(indexed, tmp_path, at_file, whole):
    out = str(tmp_path / "at.png")
    said, rss = _fbrec("snapshot", indexed[0], out,
                       "--at", "%.2f" % (at_file * STEP_US / 1e6 + 0.05))
    number, seconds = re.search(r"after (\d+)\.out, recorded at ([\d.]+) s", said).groups()
    assert (int(number), float(seconds)) == (whole, whole * STEP_US / 1e6)
    assert os.path.getsize(out) > 0
    assert rss < RSS_MIB, rss


def test_export_of_a_short_stretch_costs_the_stretch(indexed, tmp_path):
    out = str(tmp_path / "part.gif")
    middle = CHANGE_EVERY * 8 * STEP_US / 1e6
    _, rss = _fbrec("export", indexed[0], out,
                    "--from", "%.1f" % (middle - 2), "--to", "%.1f" % (middle + 2))
    assert os.path.getsize(out) > 0
    assert rss < RSS_MIB, rss


def test_the_web_list_describes_it_by_its_clock(long_recording):
    code = ("import json, os, resource, sys\n"
            "from fbrec.cli.web.catalogue import Catalogue\n"
            "found = Catalogue(os.path.dirname(sys.argv[1])).describe('rec')\n"
            "print(json.dumps(found))\n"
            "sys.stderr.write('RSS %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    done = subprocess.run([sys.executable, "-c", code, long_recording], env=environment(),
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found.get("problem") is None and found["clock"] == "recorded"
    assert (found["files"], found["duration"]) == (FILES, FILES * STEP_US / 1e6)
    assert int(done.stderr.decode().rsplit("RSS ", 1)[1]) / 1024.0 < RSS_MIB


def test_the_library_reads_the_clock_by_offset(long_recording, monkeypatch):
    # time_of, number_at and the update points, at both ends and across a change, without a
    # per-file list: the times file is far past what was once read whole.
    if FILES == 5000000:
        assert os.path.getsize(layout.times_path(long_recording)) > 1.5 * (24 + 20 * (1 << 22))
    # Opened without listing the directory: a name looked up in MAX_MISSING_RUN + 1, and the
    # run after the last file.
    listed, looked_up = [], []
    monkeypatch.setattr(files, "names", lambda d: listed.append(d) or iter(()))
    lstat_or_none = files.lstat_or_none
    monkeypatch.setattr(files, "lstat_or_none",
                        lambda path: looked_up.append(path) or lstat_or_none(path))
    reader = Reader(long_recording)
    assert not listed
    assert len(looked_up) <= FILES // (MAX_MISSING_RUN + 1) + 2 * (MAX_MISSING_RUN + 1)
    monkeypatch.undo()
    assert reader.clock == "recorded" and reader.count == FILES
    for number in (0, 1, CHANGE_EVERY, FILES // 2 + 7, FILES - 1):
        assert reader.time_of(number) == number * STEP_US / 1e6
        assert reader.number_at(reader.time_of(number)) == number
        assert reader.number_at(reader.time_of(number) + 0.05) == number
    assert reader.end_seconds == FILES * STEP_US / 1e6
    assert list(reader.flagged(CHANGE_EVERY - 5, CHANGE_EVERY * 2 + 5)) == \
        [CHANGE_EVERY, CHANGE_EVERY * 2]
    assert next(reader.flagged(stop=CHANGE_EVERY * 3, backwards=True)) == CHANGE_EVERY * 2
