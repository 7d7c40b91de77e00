"""fbrec mark DIR --at TIME TEXT: a marker on a recording, also while it is being recorded."""

from __future__ import absolute_import, division, print_function

from fbrec import marks
from fbrec.account import Account
from fbrec.cli import console
from fbrec.errors import UsageError
from fbrec.recording import Reader


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "mark", help="put a marker (a time and a short text) on a recording",
        description="Adds a marker at --at on the recording's clock (0 to its end; default: "
                    "its end, which is now while it is being recorded). info lists the "
                    "markers, view shows them on its bar and a video export carries them as "
                    "chapters. The text is at most %d bytes of UTF-8, without control "
                    "characters." % marks.MAX_TEXT_BYTES)
    parser.add_argument("directory", metavar="DIR")
    parser.add_argument("text", metavar="TEXT")
    console.add_time_option(parser, "--at", "where the marker goes")
    parser.set_defaults(run=run)


def run(args):
    reader = Reader(args.directory)
    # Refused as a time past the end is (marks.add_marker): a usage error.
    seconds = console.at(args.at, Account(reader), "--at", UsageError)
    seconds = reader.end_seconds if seconds is None else seconds
    marks.add_marker(reader, seconds, args.text)
    print("%s: marker at %.3f s: %s" % (args.directory, seconds, marks.shown_text(args.text)))
    return 0
