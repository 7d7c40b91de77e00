"""fbrec index beside other processes saving the same index: its summary is of the index, and
another's temporary file, there one moment and renamed the next, is none of it."""

import json
import os
import subprocess
import sys
import threading
import time

import sessionkit
from fbrec import files, layout
from fbrec.recording import Writer
from fbrec.stream import Encoder

from tool import environment, fbrec

W, H = 128, 64


def _index_bytes(folder):
    return sum(os.lstat(os.path.join(folder, n)).st_size for n in os.listdir(folder)
               if layout.is_index_file(n) and not n.startswith(files.TEMP_PREFIX))


def test_the_summary_counts_the_index_alone(tmp_path):
    directory = str(tmp_path / "rec")
    sessionkit.write_recording(directory, W, H, sessionkit.text_frames(W, H, 20))
    fbrec("index", directory, "--every", 0.2, check=0)
    folder = os.path.join(directory, layout.INDEX_DIR)
    # Another reader's save in flight: its file is renamed over manifest a moment later.
    stranger = os.path.join(folder, files.TEMP_PREFIX + "0123456789ab-manifest")
    with open(stranger, "wb") as f:
        f.write(b"x" * 100000)
    summary = json.loads(fbrec("index", directory, "--json", check=0).stdout)
    assert summary["bytes"] == _index_bytes(folder)
    assert os.path.getsize(stranger) == 100000  # not this process's to remove


def test_readers_saving_one_index_while_the_writer_grows_it_all_succeed(tmp_path):
    # Each reader finds the index stale, extends it and saves it; their temporary files come and
    # go under each other's listing of the folder.
    directory = str(tmp_path / "rec")
    frames = sessionkit.text_frames(W, H, 300)
    encoder = Encoder(W, H)
    writing = threading.Event()
    done = threading.Event()

    def grow():
        with Writer(directory, W, H) as writer:
            for frame in frames:
                if done.is_set():
                    break
                writer.append(encoder.update(frame))
                writer.sync()
                writing.set()
                time.sleep(0.01)

    writer = threading.Thread(target=grow)
    writer.start()
    try:
        assert writing.wait(30)
        failed = []
        for _ in range(4):
            readers = [subprocess.Popen([sys.executable, "-m", "fbrec", "index", directory,
                                         "--every", "0.1"], env=environment(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                       for _ in range(8)]
            for reader in readers:
                _, stderr = reader.communicate(timeout=60)
                if reader.returncode != 0:
                    failed.append((reader.returncode, stderr.decode()))
        assert not failed, failed
    finally:
        done.set()
        writer.join()
