"""record's compressed data files, record --uncompressed, and fbrec pack / unpack, as a user runs
them: every reader takes both kinds to the same pictures, and a pack stopped anywhere leaves a
readable recording."""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

import sessionkit
from fbrec import datafile, files, layout
from fbrec.stream import Encoder
from tool import environment, fbrec, info, start_fbrec, wait_for_first_file

W, H = 160, 96


@pytest.fixture(scope="module")
def stream_file(tmp_path_factory):
    encoder = Encoder(W, H)
    path = tmp_path_factory.mktemp("stream") / "stream.bin"
    path.write_bytes(b"".join(encoder.update(f) for f in sessionkit.text_frames(W, H, 40)))
    return path


def record(stream_file, directory, *options):
    fbrec("record", stream_file, directory, "--size", "%dx%d" % (W, H), "--chunk-bytes", 1024,
          *options, check=0)
    return directory


def data_bytes(directory):
    return dict((n, files.read_whole(os.path.join(str(directory), n)))
                for n in os.listdir(str(directory)) if layout.data_number(n) is not None)


def all_bytes(directory):
    return dict((n, files.read_whole(os.path.join(str(directory), n)))
                for n in os.listdir(str(directory)) if n != layout.LOCK_NAME)


def without_paths(report):
    return dict((k, v) for k, v in report.items() if k != "directory")


def test_record_compresses_and_every_reader_takes_both_kinds_alike(stream_file, tmp_path):
    bare = record(stream_file, tmp_path / "bare", "--uncompressed")
    packed = record(stream_file, tmp_path / "packed")
    stored = data_bytes(packed)
    assert all(map(datafile.is_compressed, stored.values())) and \
        not any(map(datafile.is_compressed, data_bytes(bare).values()))
    assert sum(map(len, stored.values())) * 4 < sum(map(len, data_bytes(bare).values()))
    assert info(packed)["chain_ok"]
    assert sessionkit.frames_by_number(str(packed)) == sessionkit.frames_by_number(str(bare))
    # The same recording packed: info tells it as it told the bare one.
    copy = tmp_path / "copy"
    shutil.copytree(str(bare), str(copy))
    fbrec("pack", copy, check=0)
    assert without_paths(info(copy)) == without_paths(info(bare))
    # What cut writes is compressed too, whichever kind it reads.
    cut = tmp_path / "cut"
    fbrec("cut", bare, cut, "--from", 0, "--to", info(bare)["duration"], check=0)
    assert all(map(datafile.is_compressed, data_bytes(cut).values()))
    for directory in (bare, packed, cut):
        fbrec("snapshot", directory, tmp_path / (directory.name + ".png"), check=0)
    assert (tmp_path / "bare.png").read_bytes() == (tmp_path / "packed.png").read_bytes() == \
        (tmp_path / "cut.png").read_bytes()


def test_pack_then_unpack_gives_back_the_recording_byte_for_byte(stream_file, tmp_path):
    rec = record(stream_file, tmp_path / "rec", "--uncompressed")
    before = all_bytes(rec)
    bare_frames = sessionkit.frames_by_number(str(rec))
    done = fbrec("pack", rec, check=0)
    count = len(data_bytes(rec))
    assert done.stdout.startswith("%s: packed %d data files (" % (rec, count))
    assert all_bytes(rec) != before and info(rec)["chain_ok"]
    assert sessionkit.frames_by_number(str(rec)) == bare_frames
    done = fbrec("unpack", rec, check=0)
    assert done.stdout.startswith("%s: unpacked %d data files (" % (rec, count))
    assert all_bytes(rec) == before


def hostile(stored):
    logical = datafile.decode(stored)
    bomb = zlib.compress(b"\0" * (32 << 20), 9)
    return {
        "truncated": stored[:len(stored) // 2],
        "zip bomb": struct.pack("<4sI", datafile.MAGIC, len(logical)) + bomb,
        "garbage after": stored + b"garbage",
        "wrong magic": b"FBZ7" + stored[4:],
    }


@pytest.mark.parametrize("how, words", [
    ("truncated", "truncated: the compressed stream stops after"),
    ("zip bomb", "inflates past the"),
    ("garbage after", "7 bytes after the end of its compressed stream"),
    ("wrong magic", "compressed by a codec this fbrec does not know"),
])
def test_a_hostile_compressed_file_is_named_by_every_reader(stream_file, tmp_path, how, words):
    rec = record(stream_file, tmp_path / "rec")
    path = layout.data_path(str(rec), 5)
    files.write_atomic(path, hostile(files.read_whole(path))[how])
    named = "%s: compressed data file: " % path
    done = fbrec("info", rec, check=3)
    assert "5.out: compressed data file: " in done.stdout and words in done.stdout
    assert info(rec, check=3)["missing"] == []
    done = fbrec("export", rec, tmp_path / "out", "--format", "frames", check=3)
    assert named in done.stderr and words in done.stderr
    done = fbrec("unpack", rec, check=3)
    assert named in done.stderr and "left as it is" in done.stderr
    assert datafile.is_compressed(files.read_whole(path))


def test_pack_refuses_while_a_writer_records(tmp_path):
    live = start_fbrec("record", "synthetic", tmp_path / "live", "--fps", 20, "--uncompressed")
    wait_for_first_file(tmp_path / "live", live)
    before = data_bytes(tmp_path / "live")
    done = fbrec("pack", tmp_path / "live", check=1)
    assert "another writer is recording here" in done.stderr
    after = data_bytes(tmp_path / "live")
    assert all(after[n] == before[n] for n in before if n in after)
    live.send_signal(signal.SIGINT)
    live.communicate(timeout=30)


KILLED_PACK = ("import sys; from fbrec import packing; packing.BATCH_FILES = 3; print('ready', "
               "flush=True); packing.convert(sys.argv[1], compress=sys.argv[2] == 'pack')")


def test_a_pack_or_unpack_killed_anywhere_leaves_a_readable_recording(stream_file, tmp_path):
    rec = record(stream_file, tmp_path / "rec", "--uncompressed")
    before = all_bytes(rec)
    bare_frames = sessionkit.frames_by_number(str(rec))
    rng = random.Random(29)
    mixed = 0
    for verb in ["pack", "unpack"] * 5:
        process = subprocess.Popen([sys.executable, "-c", KILLED_PACK, str(rec), verb],
                                   env=environment(), stdout=subprocess.PIPE)
        assert process.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.05))
        process.kill()
        process.communicate()
        kinds = set(map(datafile.is_compressed, data_bytes(rec).values()))
        mixed += kinds == set([True, False])
        # Whole files of either kind, and temporaries that no reader takes.
        assert sessionkit.frames_by_number(str(rec)) == bare_frames
        assert info(rec)["chain_ok"]
        assert all(n.startswith(files.TEMP_PREFIX) for n in set(os.listdir(str(rec))) - set(before)
                   if n != layout.LOCK_NAME)
    assert mixed, "no kill came in the middle of a run"
    fbrec("pack", rec, check=0)
    fbrec("unpack", rec, check=0)
    after = all_bytes(rec)
    assert dict((n, b) for n, b in after.items() if not n.startswith(files.TEMP_PREFIX)) == before
