"""fbrec info and fixed-rate exports of honest recordings, this tree's python/ against another
one's, side by side in one run (best of 5 runs of each command, alternating).

Run: git archive main python | tar -x -C /tmp/before
     PYTHONPATH=build/release/py3:python:bench python3 bench/bench_commands.py /tmp/before/python
"""
import os, shutil, subprocess, sys, tempfile, time
import bench_export
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sessions"))
import sessionkit
import fbext
MODULE_DIR = os.path.dirname(fbext.__file__)
TREES = {"before": os.path.abspath(sys.argv[1]), "after": os.path.join(ROOT, "python")}
work = tempfile.mkdtemp(prefix="bench-flags-")
base = os.path.join(work, "large")
bench_export.large_session(base, frames=100)
bundled = os.path.join(work, "bundled")
bench_export.bundled_session(bundled, steps=100)
texts = os.path.join(work, "texts")
sessionkit.write_recording(texts, 640, 480, sessionkit.text_frames(640, 480, 300), chunk_bytes=4096)
many = os.path.join(work, "many")
sessionkit.write_recording(many, 128, 64, sessionkit.text_frames(128, 64, 1500), chunk_bytes=512)

def run(tree, *args):
    env = dict(os.environ, PYTHONPATH=TREES[tree] + os.pathsep + MODULE_DIR)
    started = time.time()
    subprocess.run([sys.executable, "-m", "fbrec"] + list(args), env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.time() - started

for name, rec in (("large 1920x1600", base), ("bundled 640x480", bundled), ("texts 640x480", texts),
                  ("many 128x64", many)):
    copies = {}
    for tree in TREES:
        copies[tree] = os.path.join(work, name.split()[0] + tree)
        shutil.copytree(rec, copies[tree])
        run(tree, "index", copies[tree])
    for what, args in (("info", lambda d, o: ("info", d)),
                       ("export --fps 10 mp4", lambda d, o: ("export", d, o + ".mp4", "--fps", "10", "--force")),
                       ("export --fps 10 png dir", lambda d, o: ("export", d, o + "/", "--fps", "10", "--force"))):
        best = {t: float("inf") for t in TREES}
        for _ in range(5):
            for tree in TREES:
                best[tree] = min(best[tree], run(tree, *args(copies[tree], os.path.join(work, "out-" + tree))))
        print("%-16s %-24s before %.3f s  after %.3f s  after/before %.3f"
              % (name, what, best["before"], best["after"], best["after"] / best["before"]))
shutil.rmtree(work)
