"""fbrec cat REC... OUT: recordings joined one after the other, as one recording."""

from __future__ import absolute_import, division, print_function

from fbrec import cut
from fbrec.cli import console
from fbrec.errors import UsageError


def add_parser(subparsers):
    p = subparsers.add_parser(
        "cat", help="join recordings of one frame size, one after the other",
        description="Writes the recordings REC, each whole and starting from its own whole "
                    "picture, one after the other on one clock as the new recording OUT, "
                    "--gap seconds apart. OUT keeps where each part begins and when it "
                    "started (info lists them), and the parts' markers.")
    p.add_argument("paths", nargs="+", metavar="REC", help="the recordings, then OUT")
    p.add_argument("--gap", type=console.seconds, default=0.0, metavar="SECONDS",
                   help="seconds of the last picture between one part and the next (default 0)")
    p.add_argument("--force", action="store_true", help="replace an existing recording in OUT")
    p.set_defaults(run=run)


def run(args):
    if len(args.paths) < 2:
        raise UsageError("needs the recordings to join and OUT")
    sources, out = args.paths[:-1], args.paths[-1]
    reader = cut.join(sources, out, gap=args.gap, replace=args.force, report=console.note)
    print("%s: %d recordings joined, %.3f s, %d files" % (
        out, len(sources), reader.end_seconds, reader.count))
    return 0
