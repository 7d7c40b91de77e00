"""fbrec contact-sheet DIR OUT.png: thumbnails of a recording at even intervals, with times."""

from __future__ import absolute_import, division

from fbrec import masks
from fbrec.account import Account
from fbrec.cli import console, encoders
from fbrec.cli.extras import need
from fbrec.errors import FbrecError, UsageError
from fbrec.geometry import shown_size, tile_side
from fbrec.timeline import Timeline
from fbrec.when import utc_text

CAPTION_PX = 14
GAP_PX = 4
BACKGROUND = (32, 32, 32)
CAPTION_COLOUR = (230, 230, 230)
# The sheet and its thumbnails are held whole until it is written: 50x50 thumbnails of a
# 1920x1600 frame at scale 1 would be 23 GB of each. A sheet is kept to 32 million pixels
# (96 MB, as much again for the thumbnails).
MAX_SHEET_PIXELS = 32 << 20


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "contact-sheet", help="thumbnails at even intervals, each with its time, in one picture",
        description="Writes one picture of thumbnails taken at even intervals from the first "
                    "to the last frame, each captioned with its time, in the format OUT's "
                    "suffix names.")
    parser.add_argument("dir", metavar="DIR", help="the recording's directory")
    parser.add_argument("out", metavar="OUT", help="the picture file to write (%s)" % " ".join(encoders.STILLS))
    parser.add_argument("--grid", type=console.grid, default=(4, 4), metavar="COLSxROWS",
                        help="thumbnails across and down (default 4x4)")
    console.add_scale_option(parser, 0.25, "thumbnail scale, default 0.25,")
    console.add_label_option(parser, "session", "caption each thumbnail with its time on the "
                                                "session clock (m:ss.ss, the default) or in UTC")
    console.add_force_option(parser)
    console.add_mask_options(parser)
    parser.set_defaults(run=run)
    return parser


def sheet_size(cell_w, cell_h, cols, rows):
    """Pixels across and down of a sheet of cols x rows cells, cell_h taking in the caption."""
    return GAP_PX + cols * (cell_w + GAP_PX), GAP_PX + rows * (cell_h + GAP_PX)


def check_sheet_size(frame_size, scale, cols, rows):
    """UsageError when the sheet would be larger than MAX_SHEET_PIXELS (before any work)."""
    thumb_w, thumb_h = shown_size(frame_size[0], frame_size[1], tile_side(scale))
    width, height = sheet_size(thumb_w, thumb_h + CAPTION_PX, cols, rows)
    if width * height > MAX_SHEET_PIXELS:
        raise UsageError("a %dx%d sheet of %dx%d thumbnails is %d pixels, more than the %d a "
                         "sheet may have: a smaller --grid or --scale"
                         % (cols, rows, thumb_w, thumb_h, width * height, MAX_SHEET_PIXELS))


def caption(seconds):
    minutes, rest = divmod(seconds, 60)
    return "%d:%05.2f" % (minutes, rest)


def utc_captions(account, times):
    """Captions in UTC: the time of day to 1/100 s and Z, short enough for a small thumbnail;
    with the date as well when the recording runs over more than one UTC day."""
    console.label_text("utc", account, 0.0, "--label")  # the start must be known
    texts = [utc_text(account.start_utc + t) for t in times]
    if None in texts:
        raise FbrecError("%s: --label utc: the recording's clock lies outside what can be shown"
                         % account.directory)
    last = utc_text(account.start_utc + account.duration) or texts[-1]
    dated = texts[0][:10] != last[:10]
    # "YYYY-MM-DDTHH:MM:SS.mmmZ": hundredths, cut down, as the session captions.
    return [(text[:10] + " " if dated else "") + text[11:22] + "Z" for text in texts]


def run(args):
    encoders.still_format(args.out)
    image = need("PIL.Image", "image")
    draw_module = need("PIL.ImageDraw", "image")
    console.check_output(args.out, args.force)
    wanted = console.masks_of(args)
    if args.label == "utc":  # refused before the timeline, which may build an index, is made
        console.label_text("utc", Account.of(args.dir), 0.0, "--label")
    timeline = Timeline(args.dir, scale=args.scale, report=console.note, full_range=True)
    cols, rows = args.grid
    check_sheet_size(timeline.reader.frame_size(), args.scale, cols, rows)
    count = cols * rows
    account = timeline.account()
    times = account.sample_times(count)
    captions = utc_captions(account, times) if args.label == "utc" else [caption(t) for t in times]
    thumbs = []
    for t in times:
        picture = timeline.picture(t)
        if picture is None:
            thumbs.append((t, None))  # nothing whole had arrived yet: black
            continue
        grid_w, grid_h = picture.grid_size
        rgba, on = picture.rgba, masks.active(wanted, t)
        if on:
            rgba = bytearray(rgba)  # the canvas goes on to the next thumbnail unmasked
            masks.apply(rgba, grid_w, grid_h, grid_w * 4, on, args.scale)
        full = image.frombuffer("RGBA", (grid_w, grid_h), rgba, "raw", "RGBA", 0, 1)
        thumbs.append((t, full.crop(picture.box).convert("RGB")))
    shown = [thumb for _, thumb in thumbs if thumb is not None]
    if not shown:
        raise FbrecError("%s: no frames" % args.dir)
    cell_w = max(t.size[0] for t in shown)
    cell_h = max(t.size[1] for t in shown) + CAPTION_PX
    thumbs = [(t, thumb or image.new("RGB", shown[0].size)) for t, thumb in thumbs]
    sheet = image.new("RGB", sheet_size(cell_w, cell_h, cols, rows), BACKGROUND)
    draw = draw_module.Draw(sheet)
    for i, (_, thumb) in enumerate(thumbs):
        x = GAP_PX + (i % cols) * (cell_w + GAP_PX)
        y = GAP_PX + (i // cols) * (cell_h + GAP_PX)
        sheet.paste(thumb, (x, y))
        draw.text((x + 2, y + thumb.size[1] + 1), captions[i], fill=CAPTION_COLOUR)
    encoders.write_still(sheet, args.out)
    print("%s: %d thumbnails of %dx%d from %s" % (args.out, len(thumbs), cell_w, cell_h - CAPTION_PX,
                                                 args.dir))
    return 0
