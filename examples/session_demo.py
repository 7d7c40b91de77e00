"""The loop a user runs: a live source of the synthetic session, recorded, inspected, pictured.

Starts `fbrec serve synthetic` on a free loopback port, records it with `fbrec record` until
the source ends, describes the recording with `fbrec info`, writes its last frame with
`fbrec snapshot` (Pillow), exports it to MP4 with `fbrec export` (PyAV) and lays out a contact
sheet of thumbnails with `fbrec contact-sheet`.

    python3 examples/session_demo.py [--out DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys


def fbrec(*args):
    return [sys.executable, "-m", "fbrec"] + [str(a) for a in args]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join("build", "demo", "session"))
    args = parser.parse_args()
    recording, picture = os.path.join(args.out, "recording"), os.path.join(args.out, "last.png")
    video, sheet = os.path.join(args.out, "session.mp4"), os.path.join(args.out, "sheet.png")
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)

    server = subprocess.Popen(fbrec("serve", "synthetic", "--fps", 20), stdout=subprocess.PIPE,
                              text=True)
    try:
        listening = server.stdout.readline().split()
        if len(listening) < 3:
            raise SystemExit("the source did not start")
        url = listening[2]
        print("source: fbrec serve synthetic, on %s" % url)
        subprocess.run(fbrec("record", url, recording), check=True)
    finally:
        server.wait(30)
    subprocess.run(fbrec("info", recording), check=True)
    subprocess.run(fbrec("snapshot", recording, picture), check=True)
    subprocess.run(fbrec("export", recording, video), check=True)
    subprocess.run(fbrec("contact-sheet", recording, sheet, "--grid", "4x3"), check=True)
    print("recording in %s, its last frame in %s, as a video in %s, a contact sheet in %s"
          % (recording, picture, video, sheet))


if __name__ == "__main__":
    main()
