"""fbrec contact-sheet DIR OUT.png: thumbnails of a recording at even intervals, with times."""

from __future__ import absolute_import, division

from fbrec.cli import console, encoders
from fbrec.cli.extras import need
from fbrec.errors import FbrecError
from fbrec.timeline import Timeline

CAPTION_PX = 14
GAP_PX = 4
BACKGROUND = (32, 32, 32)
CAPTION_COLOUR = (230, 230, 230)


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "contact-sheet", help="thumbnails at even intervals, each with its time, in one PNG",
        description="Writes one PNG of thumbnails taken at even intervals from the first to "
                    "the last frame, each captioned with its time.")
    parser.add_argument("dir", help="the recording's directory")
    parser.add_argument("out", help="the picture file to write (%s)" % " ".join(encoders.STILLS))
    parser.add_argument("--grid", type=console.grid, default=(4, 4), metavar="COLSxROWS",
                        help="thumbnails across and down (default 4x4)")
    console.add_scale_option(parser, 0.25, "thumbnail scale, default 0.25,")
    console.add_force_option(parser)
    parser.set_defaults(run=run)
    return parser


def caption(seconds):
    minutes, rest = divmod(seconds, 60)
    return "%d:%05.2f" % (minutes, rest)


def sheet_times(duration, count):
    """count times evenly from 0 to duration, both included."""
    return [duration * i / (count - 1) if count > 1 else 0.0 for i in range(count)]


def run(args):
    encoders.still_format(args.out)
    image = need("PIL.Image", "image")
    draw_module = need("PIL.ImageDraw", "image")
    console.check_output(args.out, args.force)
    timeline = Timeline(args.dir, scale=args.scale, report=console.note)
    cols, rows = args.grid
    count = cols * rows
    duration = timeline.duration
    times = sheet_times(duration, count)
    thumbs = []
    for t in times:
        picture = timeline.picture(t)
        if picture is None:
            thumbs.append((t, None))  # nothing whole had arrived yet: black
            continue
        grid_w, grid_h = picture.grid_size
        full = image.frombuffer("RGBA", (grid_w, grid_h), picture.rgba, "raw", "RGBA", 0, 1)
        thumbs.append((t, full.crop(picture.box).convert("RGB")))
    shown = [thumb for _, thumb in thumbs if thumb is not None]
    if not shown:
        raise FbrecError("%s: no frames" % args.dir)
    cell_w = max(t.size[0] for t in shown)
    cell_h = max(t.size[1] for t in shown) + CAPTION_PX
    thumbs = [(t, thumb or image.new("RGB", shown[0].size)) for t, thumb in thumbs]
    sheet = image.new("RGB", (GAP_PX + cols * (cell_w + GAP_PX), GAP_PX + rows * (cell_h + GAP_PX)),
                      BACKGROUND)
    draw = draw_module.Draw(sheet)
    for i, (t, thumb) in enumerate(thumbs):
        x = GAP_PX + (i % cols) * (cell_w + GAP_PX)
        y = GAP_PX + (i // cols) * (cell_h + GAP_PX)
        sheet.paste(thumb, (x, y))
        draw.text((x + 2, y + thumb.size[1] + 1), caption(t), fill=CAPTION_COLOUR)
    encoders.write_still(sheet, args.out)
    print("%s: %d thumbnails of %dx%d from %s" % (args.out, len(thumbs), cell_w, cell_h - CAPTION_PX,
                                                 args.dir))
    return 0
