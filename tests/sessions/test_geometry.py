"""The picture's geometry agrees with the module's readout (Python 2.7 and 3)."""

from __future__ import absolute_import, division

import fbext

from fbrec.geometry import shown_size, tile_grid, tile_side, visible_box
from fbrec.recording import fresh_decoder

# Scales at and just beside each step; 0.7499999999 is 0.75 in the module's single precision.
SCALES = [0.0625, 0.07, 0.1, 0.125, 0.2, 0.25, 0.3, 0.33, 1 / 3.0, 0.45, 0.5, 0.51, 0.7,
          0.7499999999, 0.75, 0.7500001, 0.9, 0.9375, 0.99, 0.9999999999, 1.0]


def test_tile_side_is_the_modules():
    fresh_decoder(40, 40)
    for scale in SCALES:
        assert tile_side(scale) == fbext.toRGBString(0, 0, 1, 1, scale)[1][0], scale


def test_sizes_and_boxes():
    assert tile_grid(1920, 1600) == (120, 100) and tile_grid(199, 121) == (13, 8)
    assert shown_size(199, 121, 16) == (199, 121)
    assert shown_size(199, 121, 8) == (100, 61)  # every pixel some of the picture falls in
    assert visible_box(199, 121, 8) == (0, 0, 100, 61)
    assert visible_box(199, 121, 8, crop=(32, 17, 16, 0)) == (16, 8, 100 - 8, 61)
