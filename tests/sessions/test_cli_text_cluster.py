"""fbrec index --text --scheduler: recordings read as tasks on a Dask LocalCluster of worker
processes read what the command's own workers read, merged into one catalogue by the command;
a worker of several threads still reads right (its tasks take turns at the module's one frame
store); a scheduler that cannot be reached is one line and no catalogue."""

import shutil
import socket
import sqlite3

import pytest

distributed = pytest.importorskip("distributed", reason='needs pip install ".[cluster]"')
pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None,
                                reason="needs Debian's tesseract-ocr")

from tool import fbrec  # noqa: E402
from xscreen import XScreen  # noqa: E402

CATALOGUE = ".fbrec-text.sqlite"
WORDS = ["harbour lantern copper", "meadow violin orange", "planet silver thunder"]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Three recordings, each of an xterm showing a line of its own, and their catalogue as
    the command's own worker processes read it."""
    base = tmp_path_factory.mktemp("cluster")
    root = base / "root"
    for i, line in enumerate(WORDS):
        screen = XScreen((320, 80), [["xterm", "-fa", "Mono", "-fs", "10", "-geometry", "40x3+0+0",
                                      "-e", "sh", "-c", "echo %s; sleep 600" % line]],
                         settle_seconds=1.5)
        try:
            fbrec("record", "screen" + screen.display, root / ("r%d" % i), "--seconds", 1,
                  check=0)
        finally:
            screen.close()
    fbrec("index", "--text", root, "--workers", 3, check=0, timeout=300)
    return root, _rows(root)


def _rows(root):
    connection = sqlite3.connect(str(root / CATALOGUE))
    try:
        return connection.execute("SELECT recording, start, end, x, y, w, h, text, words "
                                  "FROM lines ORDER BY id").fetchall()
    finally:
        connection.close()


@pytest.mark.parametrize("threads", [1, 3])
def test_a_cluster_reads_what_the_local_workers_read(recordings, tmp_path, threads):
    root = tmp_path / "root"
    shutil.copytree(recordings[0], root)
    (root / CATALOGUE).unlink()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=threads, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        done = fbrec("index", "--text", root, "--scheduler", cluster.scheduler_address,
                     "--json", check=0, timeout=300)
    assert '"read": 3' in done.stdout and "not indexed" not in done.stderr, done.stderr
    rows = _rows(root)
    assert rows == recordings[1]
    assert {row[0] for row in rows} == {"r0", "r1", "r2"}


def test_a_scheduler_out_of_reach_is_one_line_and_writes_nothing(recordings, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(recordings[0], root)
    (root / CATALOGUE).unlink()
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    done = fbrec("index", "--text", root, "--scheduler", "tcp://127.0.0.1:%d" % port,
                 check=1, timeout=120)
    assert len(done.stderr.splitlines()) == 1 and "cannot reach the scheduler" in done.stderr
    assert not (root / CATALOGUE).exists()


@pytest.mark.parametrize("args", [["--scheduler", "tcp://127.0.0.1:1"],
                                  ["--text", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"]])
def test_scheduler_only_with_text_and_not_with_workers(recordings, args):
    done = fbrec("index", recordings[0], *args, check=2)
    assert "--" in done.stderr and len(done.stderr.splitlines()) == 1
