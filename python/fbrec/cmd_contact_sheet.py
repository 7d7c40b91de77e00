"""fbrec contact-sheet DIR OUT.png: thumbnails of a recording at even intervals, with times."""

from __future__ import absolute_import, division

import os
import re
import sys

from fbrec import console, layout, options
from fbrec.errors import FbrecError
from fbrec.extras import need
from fbrec.timeline import Timeline

CAPTION_PX = 14
GAP_PX = 4
BACKGROUND = (32, 32, 32)
CAPTION_COLOUR = (230, 230, 230)


def grid(text):
    match = re.match(r"^(\d+)x(\d+)$", text)
    if not match or not 0 < int(match.group(1)) <= 50 or not 0 < int(match.group(2)) <= 50:
        raise options.argparse.ArgumentTypeError("not a grid of 1x1 to 50x50: %r" % text)
    return int(match.group(1)), int(match.group(2))


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "contact-sheet", help="thumbnails at even intervals, each with its time, in one PNG",
        description="Writes one PNG of thumbnails taken at even intervals from the first to "
                    "the last frame, each captioned with its time.")
    parser.add_argument("dir", help="the recording's directory")
    parser.add_argument("out", help="the PNG file to write")
    parser.add_argument("--grid", type=grid, default=(4, 4), metavar="COLSxROWS",
                        help="thumbnails across and down (default 4x4)")
    parser.add_argument("--scale", type=options.scale, default=0.25, metavar="S",
                        help="thumbnail scale, the module's exact shrink (default 0.25)")
    parser.add_argument("--force", action="store_true", help="overwrite OUT")
    parser.set_defaults(run=run)
    return parser


def caption(seconds):
    minutes, rest = divmod(seconds, 60)
    return "%d:%05.2f" % (minutes, rest)


def run(args):
    image = need("PIL.Image", "video")
    draw_module = need("PIL.ImageDraw", "video")
    if not args.out.lower().endswith(".png"):
        raise FbrecError("%s: a contact sheet is a .png file" % args.out)
    console.check_output(args.out, args.force)
    timeline = Timeline(args.dir, scale=args.scale,
                        report=lambda message: sys.stderr.write(message + "\n"))
    cols, rows = args.grid
    count = cols * rows
    duration = timeline.duration
    times = [duration * i / (count - 1) if count > 1 else 0.0 for i in range(count)]
    thumbs = []
    for t in times:
        picture = timeline.picture(t)
        if picture is None:
            continue
        grid_w, grid_h = picture.grid_size
        full = image.frombuffer("RGBA", (grid_w, grid_h), picture.rgba, "raw", "RGBA", 0, 1)
        thumbs.append((t, full.crop(picture.box).convert("RGB")))
    if not thumbs:
        raise FbrecError("%s: no frames" % args.dir)
    cell_w = max(t.size[0] for _, t in thumbs)
    cell_h = max(t.size[1] for _, t in thumbs) + CAPTION_PX
    sheet = image.new("RGB", (GAP_PX + cols * (cell_w + GAP_PX), GAP_PX + rows * (cell_h + GAP_PX)),
                      BACKGROUND)
    draw = draw_module.Draw(sheet)
    for i, (t, thumb) in enumerate(thumbs):
        x = GAP_PX + (i % cols) * (cell_w + GAP_PX)
        y = GAP_PX + (i // cols) * (cell_h + GAP_PX)
        sheet.paste(thumb, (x, y))
        draw.text((x + 2, y + thumb.size[1] + 1), caption(t), fill=CAPTION_COLOUR)
    temp = os.path.join(os.path.dirname(os.path.abspath(args.out)),
                        layout.TEMP_PREFIX + os.path.basename(args.out))
    sheet.save(temp, format="PNG")
    os.rename(temp, args.out)
    print("%s: %d thumbnails of %dx%d from %s" % (args.out, len(thumbs), cell_w, cell_h - CAPTION_PX,
                                                 args.dir))
    return 0
