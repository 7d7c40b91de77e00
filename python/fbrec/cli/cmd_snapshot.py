"""fbrec snapshot DIR OUT: the frame of a recording at a given time, as a picture file."""

from __future__ import absolute_import, division, print_function

from fbrec import layout, masks
from fbrec.cli import console, encoders
from fbrec.cli.extras import need
from fbrec.geometry import shown_size, tile_side
from fbrec.timeline import Timeline


def add_parser(subparsers):
    p = subparsers.add_parser(
        "snapshot", help="write the frame at a given time as a picture file",
        description="Writes the picture of the recording DIR at --at seconds (default: the "
                    "end): the screen as the last whole update by then left it, reached from "
                    "the nearest keyframe; black before the first whole update. The format is "
                    "the one OUT's suffix names: %s. Missing "
                    "or damaged files are passed over and named on stderr."
                    % encoders.listing(encoders.STILLS))
    p.add_argument("directory", metavar="DIR")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--at", type=console.seconds, metavar="SECONDS",
                   help="seconds on the recording's clock, from its first file present "
                        "(default: the end)")
    console.add_scale_option(p)
    console.add_force_option(p, "OUT")
    console.add_index_option(p)
    console.add_mask_options(p)
    p.set_defaults(run=run)


def run(args):
    encoders.still_format(args.output)  # an unknown suffix fails before any work
    image_module = need("PIL.Image", "image")
    console.check_output(args.output, args.force)
    wanted = console.masks_of(args)
    timeline = Timeline(args.directory, use_index=not args.no_index, report=console.note)
    reader = timeline.reader
    at = timeline.duration if args.at is None else args.at
    timeline.check_time(at, "--at")
    point = timeline.seek_to(at)[0]
    if timeline.player is None:
        # Nothing whole had arrived by then: the screen is black, at the size it comes in.
        size = shown_size(*reader.frame_size(), side=tile_side(args.scale))
        encoders.write_still(image_module.new("RGB", size), args.output)
        print("wrote %s: %dx%d, the screen at %.3f s (black: before the first whole update)"
              % (args.output, size[0], size[1], at))
        return 0
    rgba, size = timeline.player.rgba(args.scale)
    on = masks.active(wanted, at)
    if on:
        rgba = bytearray(rgba)
        masks.apply(rgba, size[0], size[1], size[0] * 4, on, args.scale)
    encoders.write_still(image_module.frombytes("RGBA", size, rgba).convert("RGB"), args.output)
    number, upto = point
    where = layout.data_name(number) if upto is None else "%s up to byte %d" % (
        layout.data_name(number), upto)
    print("wrote %s: %dx%d, the screen at %.3f s (after %s, recorded at %.3f s)"
          % (args.output, size[0], size[1], at, where, reader.time_of(number)))
    return 0
