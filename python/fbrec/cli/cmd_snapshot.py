"""fbrec snapshot DIR OUT: the frame of a recording at a given time, as a picture file."""

from __future__ import absolute_import, division, print_function

from fbrec import layout, masks
from fbrec.account import Account
from fbrec.cli import console, encoders, stamp
from fbrec.cli.extras import need
from fbrec.geometry import shown_size, tile_side
from fbrec.timeline import Timeline, check_time


def add_parser(subparsers):
    p = subparsers.add_parser(
        "snapshot", help="write the frame at a given time as a picture file",
        description="Writes the picture of the recording DIR at the time --at names (default: the "
                    "end): the screen as the last whole update by then left it, reached from "
                    "the nearest keyframe; black before the first whole update. The format is "
                    "the one OUT's suffix names: %s. Missing "
                    "or damaged files are passed over and named on stderr."
                    % encoders.listing(encoders.STILLS))
    p.add_argument("directory", metavar="DIR")
    p.add_argument("output", metavar="OUT")
    console.add_time_option(p, "--at", "the time of the picture (default: the end)")
    console.add_label_option(p, None, "draw the time on the picture: on the session clock or "
                                      "in UTC (default: no label)")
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
    # The time is refused before the timeline, which may build an index, is made.
    account = Account.of(args.directory)
    at = console.at(args.at, account, "--at")
    at = account.duration if at is None else at
    check_time(args.directory, account.duration, at, "--at")
    label = console.label_text(args.label, account, at, "--label")
    timeline = Timeline(args.directory, use_index=not args.no_index, report=console.note,
                        full_range=True)
    reader = timeline.reader
    point = timeline.seek_to(at)[0]
    if timeline.player is None:
        # Nothing whole had arrived by then: the screen is black, at the size it comes in.
        size = shown_size(*reader.frame_size(), side=tile_side(args.scale))
        encoders.write_still(_labelled(image_module.new("RGB", size), label), args.output)
        print("wrote %s: %dx%d, the screen at %.3f s (black: before the first whole update)"
              % (args.output, size[0], size[1], at))
        return 0
    rgba, size = timeline.player.rgba(args.scale, full_range=True)
    on = masks.active(wanted, at)
    if on:
        rgba = bytearray(rgba)
        masks.apply(rgba, size[0], size[1], size[0] * 4, on, args.scale)
    encoders.write_still(_labelled(image_module.frombytes("RGBA", size, rgba).convert("RGB"),
                                   label), args.output)
    number, upto = point
    where = layout.data_name(number) if upto is None else "%s up to byte %d" % (
        layout.data_name(number), upto)
    print("wrote %s: %dx%d, the screen at %.3f s (after %s, recorded at %.3f s)"
          % (args.output, size[0], size[1], at, where, reader.time_of(number)))
    return 0


def _labelled(picture, label):
    if label is not None:
        stamp.on_image(picture, label)
    return picture
