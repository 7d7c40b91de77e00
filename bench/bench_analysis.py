"""toGreyscale over a 1920 x 1600 frame against a memcpy of the framebuffer and numpy.

Run: PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_analysis.py
"""

import json
import sys

import numpy as np

import fbext
from common import best_time, memcpy_time, ms, random_frame, run_level


def numpy_greyscale(pixels):
    grey = (pixels[:, 0].astype(np.uint16) + pixels[:, 1] + pixels[:, 2]) // 3
    pixels[:, 0] = pixels[:, 1] = pixels[:, 2] = grey


def child():
    random_frame(6)
    print(json.dumps({"grey": best_time(lambda: fbext.toGreyscale(0), repeat=30)}))


def main():
    if "--child" in sys.argv:
        child()
        return
    runs = {level: json.loads(run_level(__file__, level))["grey"] for level in ("auto", "portable")}
    pixels = np.frombuffer(random_frame(6), dtype=np.uint8).reshape(-1, 4).copy()
    numpy_time = best_time(lambda: numpy_greyscale(pixels), repeat=10)
    copy = memcpy_time()
    print(f"toGreyscale, 1920 x 1600: memcpy of the framebuffer {ms(copy)}, numpy {ms(numpy_time)}")
    for level, t in runs.items():
        print(f"{level:>9}: {ms(t)}  {t / copy:5.2f}x memcpy (target <= 1.5)  {numpy_time / t:6.1f}x faster than numpy")


if __name__ == "__main__":
    main()
