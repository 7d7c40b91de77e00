"""A time drawn on a picture: snapshot --label and export --clock.

The text sits on a dark box in the bottom left corner, its size following the picture's
height so that it stays legible when the picture is shrunk (--scale) and small when it is not.
Bottom left, because a desktop's own clock and its windows' buttons are mostly on the right.
"""

from __future__ import absolute_import, division

import re

from fbrec.cli.extras import need

TEXT_COLOUR = (255, 255, 255)
BOX_COLOUR = (0, 0, 0)
# Text this many pixels high at the least, else 1/40 of the picture's height.
SMALLEST_TEXT_PX = 11
HEIGHT_PER_TEXT_PX = 40
SMALLEST_FITTED_PX = 7
MARGIN_PX = 2

_fonts = {}


def font(pixels):
    """The font drawn at `pixels` high: Pillow's own scalable one, or its fixed bitmap font
    where Pillow has no FreeType."""
    if pixels not in _fonts:
        image_font = need("PIL.ImageFont", "image")
        try:
            _fonts[pixels] = image_font.load_default(size=pixels)
        except (TypeError, ImportError, OSError, AttributeError):
            _fonts[pixels] = image_font.load_default()
    return _fonts[pixels]


def text_px(height):
    return max(SMALLEST_TEXT_PX, int(height / HEIGHT_PER_TEXT_PX))


def label(text, size):
    """(x, y, RGB image) of `text` on its box, for a picture of size (w, h); the box is cut to
    the picture."""
    image = need("PIL.Image", "image")
    draw = need("PIL.ImageDraw", "image")
    width, height = size
    pixels = text_px(height)
    while True:
        face = font(pixels)
        # Sized for the widest digit in every place, so that a ticking clock keeps one box.
        widest = max("0123456789", key=lambda digit: face.getlength(digit))
        left, top, right, bottom = draw.Draw(image.new("RGB", (1, 1))).textbbox(
            (0, 0), re.sub(r"\d", widest, text), font=face)
        # A narrow picture takes smaller text, down to where it could no longer be read.
        if right - left + 2 * MARGIN_PX <= width or pixels <= SMALLEST_FITTED_PX:
            break
        pixels -= 1
    box_w = min(width, right - left + 2 * MARGIN_PX)
    box_h = min(height, bottom - top + 2 * MARGIN_PX)
    picture = image.new("RGB", (box_w, box_h), BOX_COLOUR)
    draw.Draw(picture).text((MARGIN_PX - left, MARGIN_PX - top), text, font=face, fill=TEXT_COLOUR)
    return 0, height - box_h, picture


def on_image(picture, text):
    """Draws text onto a PIL image."""
    x, y, box = label(text, picture.size)
    picture.paste(box, (x, y))


def on_rgba(rgba, text):
    """Draws text onto an RGBA numpy array (h, w, 4) that the caller owns; returns the
    rectangle (x, y, w, h) it drew over."""
    np = need("numpy", "image")
    x, y, box = label(text, (rgba.shape[1], rgba.shape[0]))
    w, h = box.size
    rgba[y:y + h, x:x + w, :3] = np.asarray(box, np.uint8)
    rgba[y:y + h, x:x + w, 3] = 255
    return x, y, w, h
