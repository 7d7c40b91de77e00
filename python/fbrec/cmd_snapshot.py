"""fbrec snapshot DIR OUT.png: the frame of a recording at a given time, as a PNG file."""

from __future__ import absolute_import, division, print_function

import argparse
import io

from fbrec import console, extras, layout, options
from fbrec.errors import FbrecError
from fbrec.timeline import Timeline


def add_parser(subparsers):
    p = subparsers.add_parser(
        "snapshot", help="write the frame at a given time as a PNG file",
        description="Brings the recording DIR to the file recorded at --at seconds (default: "
                    "the end), from the nearest keyframe of its index, and writes the frame with "
                    "Pillow. Missing or damaged files are passed over and named on stderr.")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("output", metavar="OUT.png")
    p.add_argument("--at", type=float, metavar="SECONDS",
                   help="seconds from the first file present (default: the last file)")
    p.add_argument("--scale", type=_scale, default=1.0, metavar="S",
                   help="shrink by the module's exact area averaging, 0 < S <= 1 "
                        "(each tile becomes int(S*16) pixels a side)")
    p.add_argument("--force", action="store_true", help="overwrite OUT.png")
    options.add_index_option(p)
    p.set_defaults(run=run)


def _scale(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError("%r is not a scale above 0 and at most 1" % text)
    return value


def run(args):
    image_module = extras.need("PIL.Image", "image")
    console.check_output(args.output, args.force)
    timeline = Timeline(args.directory, use_index=not args.no_index, report=console.note)
    reader = timeline.reader
    number = reader.number_at(args.at if args.at is not None else reader.seconds + 1)
    timeline.seek(number)
    if timeline.player is None:
        raise FbrecError("%s: no readable raw data file up to %s"
                         % (reader.directory, layout.data_name(number)))
    rgba, size = timeline.player.rgba(args.scale)
    png = io.BytesIO()
    image_module.frombytes("RGBA", size, rgba).convert("RGB").save(png, format="PNG")
    try:
        layout.write_atomic(args.output, png.getvalue())
    except (IOError, OSError) as e:
        raise FbrecError("%s: %s" % (args.output, e.strerror or e))
    print("wrote %s: %dx%d, the frame after %s (%.1f s)"
          % (args.output, size[0], size[1], layout.data_name(number), reader.time_of(number)))
    return 0
