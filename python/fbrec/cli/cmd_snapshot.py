"""fbrec snapshot DIR OUT: the frame of a recording at a given time, as a picture file."""

from __future__ import absolute_import, division, print_function

from fbrec import layout
from fbrec.cli import console, encoders
from fbrec.cli.extras import need
from fbrec.errors import FbrecError
from fbrec.timeline import Timeline


def add_parser(subparsers):
    p = subparsers.add_parser(
        "snapshot", help="write the frame at a given time as a picture file",
        description="Brings the recording DIR to the file recorded at --at seconds (default: "
                    "the end), from the nearest keyframe of its index, and writes the frame in "
                    "the format OUT's suffix names: %s. Missing or damaged files are passed "
                    "over and named on stderr." % encoders.listing(encoders.STILLS))
    p.add_argument("directory", metavar="DIR")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--at", type=console.seconds, metavar="SECONDS",
                   help="seconds from the first file present (default: the last file)")
    console.add_scale_option(p)
    console.add_force_option(p, "OUT")
    console.add_index_option(p)
    p.set_defaults(run=run)


def run(args):
    encoders.still_format(args.output)  # an unknown suffix fails before any work
    image_module = need("PIL.Image", "image")
    console.check_output(args.output, args.force)
    timeline = Timeline(args.directory, use_index=not args.no_index, report=console.note)
    reader = timeline.reader
    number = reader.number_at(args.at if args.at is not None else reader.seconds + 1)
    timeline.seek(number)
    if timeline.player is None:
        raise FbrecError("%s: no readable raw data file up to %s"
                         % (reader.directory, layout.data_name(number)))
    rgba, size = timeline.player.rgba(args.scale)
    encoders.write_still(image_module.frombytes("RGBA", size, rgba).convert("RGB"), args.output)
    print("wrote %s: %dx%d, the frame after %s (%.1f s)"
          % (args.output, size[0], size[1], layout.data_name(number), reader.time_of(number)))
    return 0
