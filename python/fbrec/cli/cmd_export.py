"""fbrec export DIR OUT: a recording as a video, an animation or a directory of PNG files."""

from __future__ import absolute_import, division

import os

from fbrec import when
from fbrec.account import Account
from fbrec.cli import console, encoders
from fbrec.cli.export import PNG_DIRECTORY_FPS, export


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "export", help="write a recording as a video, an animation or numbered PNG files",
        description="Writes a recording, a frame at each whole update at its recorded time "
                    "(or --fps), in the format OUT's suffix names: %s; or %s, for a name ending "
                    "in %s, a directory already there or --format frames. A name with no known "
                    "suffix, and -, are refused." % (encoders.listing(encoders.FORMATS),
                                                    encoders.DIRECTORY.description, os.sep))
    parser.add_argument("dir", metavar="DIR", help="the recording's directory")
    parser.add_argument("out", metavar="OUT", help="output file, its format chosen by the suffix, "
                                                   "or a directory (a name ending in %s, or one "
                                                   "already there)" % os.sep)
    parser.add_argument("--format", choices=["frames"],
                        help="frames: OUT is a directory of numbered PNG files, whatever its name")
    parser.add_argument("--fps", type=console.positive,
                        help="a constant frame rate (default: videos and animations get a "
                             "frame at each whole update, at its recorded time; a directory "
                             "of PNG files %g a second)" % PNG_DIRECTORY_FPS)
    console.add_time_option(parser, "--from", "start (default: the recording's start)",
                            dest="start", default=0.0)
    console.add_time_option(parser, "--to", "end (default: the recording's end)", dest="stop")
    console.add_label_option(parser, None, "burn a clock into every frame, on the session clock "
                                           "or in UTC (default: none); a frame a second is "
                                           "added while the picture stands still",
                             name="--clock")
    console.add_idle_limit_option(parser)
    console.add_picture_options(parser)
    parser.add_argument("--crop-black", action="store_true",
                        help="cut the black borders, measured on the last frame exported")
    console.add_force_option(parser)
    parser.add_argument("--follow", action="store_true",
                        help="export a recording that is still being written, as it grows "
                             "(one under record --keep too: times then count from the file "
                             "first when the export began)")
    console.add_index_option(parser)
    console.add_threads_option(parser, "fewer for smaller pictures, at most %d for 1920x1080 "
                                       "or more, and no more than the cores fbrec may use"
                                       % encoders.MOST_CHOSEN_THREADS)
    console.add_mask_options(parser)
    parser.set_defaults(run=run)
    return parser


def run(args):
    out = args.out
    # The trailing separator is the one mark of a directory that export and its encoders
    # read; "-" stays refused, a directory so named would pass for stdout.
    if args.format == "frames" and out != "-" and not out.endswith(os.sep):
        out += os.sep
    start, stop = args.start, args.stop
    # What needs the recording's start is refused before any work.
    if isinstance(start, when.Instant) or isinstance(stop, when.Instant) or args.clock == "utc":
        account = Account.of(args.dir)
        # A recording followed as it grows ends later than it does now.
        ends = None if args.follow else account.duration
        start, stop = (when.resolve(value, account.start_utc, ends, args.dir, what)
                       for value, what in ((start, "--from"), (stop, "--to")))
        console.label_text(args.clock, account, 0.0, "--clock")
    stats = export(args.dir, out, fps=args.fps, start=start, stop=stop,
                   scale=args.scale, grey=args.grey, crop_black=args.crop_black,
                   force=args.force, follow=args.follow, use_index=not args.no_index,
                   idle_limit=args.idle_limit, clock=args.clock, threads=args.threads,
                   masks=console.masks_of(args, args.dir))
    print("%s: %d frames, %dx%d, %.1f s from %s" % (
        out, stats["frames"], stats["size"][0], stats["size"][1], stats["seconds"], args.dir))
    return 0
