"""fbrec mark DIR --at SECONDS TEXT: a marker on a recording, also while it is being recorded."""

from __future__ import absolute_import, division, print_function

from fbrec import marks
from fbrec.cli import console
from fbrec.recording import Reader


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "mark", help="put a marker (a time and a short text) on a recording",
        description="Adds a marker at SECONDS on the recording's clock (0 to its end; default: "
                    "its end, which is now while it is being recorded). info lists the "
                    "markers, view shows them on its bar and a video export carries them as "
                    "chapters. The text is at most %d bytes of UTF-8, without control "
                    "characters." % marks.MAX_TEXT_BYTES)
    parser.add_argument("directory", metavar="DIR")
    parser.add_argument("text", metavar="TEXT")
    parser.add_argument("--at", type=console.seconds, metavar="SECONDS",
                        help="where the marker goes, in seconds on the recording's clock")
    parser.set_defaults(run=run)


def run(args):
    reader = Reader(args.directory)
    seconds = reader.end_seconds if args.at is None else args.at
    marks.add_marker(reader, seconds, args.text)
    print("%s: marker at %.3f s: %s" % (args.directory, seconds, marks.shown_text(args.text)))
    return 0
