"""Options and picture handling shared by the commands that show or write frames."""

from __future__ import absolute_import, division

import argparse

from fbrec.extras import need

SMALLEST_SCALE = 0.0625  # one pixel per tile


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be above 0: %r" % text)
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    if not value >= 0:
        raise argparse.ArgumentTypeError("must be 0 or more: %r" % text)
    return value


def scale(text):
    value = positive_float(text)
    if not SMALLEST_SCALE <= value <= 1:
        raise argparse.ArgumentTypeError("must be from %g to 1: %r" % (SMALLEST_SCALE, text))
    return value


def add_picture_options(parser):
    parser.add_argument("--scale", type=scale, default=1.0, metavar="S",
                        help="shrink by S (%g to 1) with the module's exact area averaging"
                             % SMALLEST_SCALE)
    parser.add_argument("--grey", action="store_true", help="turn the picture grey")


def add_index_option(parser):
    parser.add_argument("--no-index", action="store_true",
                        help="replay from the first file instead of seeking through the keyframe index")


def rgba_view(picture, size=None):
    """The picture's visible box as an RGBA numpy array (a view where it can be), fitted to
    size. Alpha is 0 where nothing was decoded yet: the picture is RGB, alpha is ignored."""
    np = need("numpy", "video")
    grid_w, grid_h = picture.grid_size
    x0, y0, x1, y1 = picture.box
    rgba = np.frombuffer(picture.rgba, np.uint8).reshape(grid_h, grid_w, 4)[y0:y1, x0:x1]
    if size is None or size == picture.size:
        return rgba
    # The frame changed size mid-recording: keep the first size, cut or pad with black.
    w, h = size
    fitted = np.zeros((h, w, 4), np.uint8)
    fitted[:min(h, rgba.shape[0]), :min(w, rgba.shape[1])] = rgba[:h, :w]
    return fitted
