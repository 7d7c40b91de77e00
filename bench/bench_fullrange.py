"""The full-range readout beside the shift readout, and the senders' nearest rounding beside the
truncation they did before, each pair timed in alternation in one run.

toRGBString of a 1920 x 1600 frame of random pixels at 1.0, 0.75 and 0.5, expand 'replicate'
against 'shift'; toRGBInto of the whole frame the same way; and tilecoder.rgb565_from_bgrx of a
1920 x 1080 screen grab against the shift-and-mask conversion it replaced.
Run: pip install numpy; PYTHONPATH=build/release/py3:tools:bench:python python3 bench/bench_fullrange.py
"""

import numpy as np

import fbext
from common import FRAME_H, FRAME_W, TILES_H, TILES_W, best_times_interleaved, ms, random_frame
from fbrec.cli.tilecoder import rgb565_from_bgrx


def truncated_565(flat, red, rest, out):
    """The conversion the senders used before: each colour's top bits moved into place."""
    np.right_shift(flat, 8, out=red)
    red &= 0xF800
    np.right_shift(flat, 5, out=rest)
    rest &= 0x07E0
    red |= rest
    np.right_shift(flat, 3, out=rest)
    rest &= 0x001F
    red |= rest
    np.copyto(out, red, casting="unsafe")
    return out


def main():
    random_frame(4)
    print("readout of %dx%d            shift     replicate   ratio" % (FRAME_W, FRAME_H))
    for scale in (1.0, 0.75, 0.5):
        shift, full = best_times_interleaved(
            [lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, scale),
             lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, scale, "replicate")], rounds=15)
        print("toRGBString %-4s     %s %s   %.2f" % (scale, ms(shift), ms(full), full / shift))
    canvas = bytearray(FRAME_W * FRAME_H * 4)
    shift, full = best_times_interleaved(
        [lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H),
         lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H, 1.0, 0, 0, "RGBA", "replicate")], rounds=15)
    print("toRGBInto 1.0        %s %s   %.2f" % (ms(shift), ms(full), full / shift))

    grab = np.random.default_rng(5).integers(0, 1 << 32, 1920 * 1080, dtype=np.uint32)
    scratch = (np.empty(grab.size, np.uint32), np.empty(grab.size, np.uint32), np.empty(grab.size, "<u2"))
    truncated, nearest = best_times_interleaved(
        [lambda: truncated_565(grab, *scratch), lambda: rgb565_from_bgrx(grab, scratch)], rounds=15)
    print("1920x1080 to RGB565  %s %s   %.2f  (truncate, nearest)" % (ms(truncated), ms(nearest),
                                                                       nearest / truncated))


if __name__ == "__main__":
    main()
