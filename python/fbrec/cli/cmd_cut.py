"""fbrec cut REC OUT --from A --to B: a stretch of a recording as a recording of its own."""

from __future__ import absolute_import, division, print_function

from fbrec import cut
from fbrec.cli import console
from fbrec.timeline import seconds_text


def add_parser(subparsers):
    p = subparsers.add_parser(
        "cut", help="cut a stretch out of a recording, as a recording of its own",
        description="Writes the stretch from --from to --to (seconds on REC's clock) as the "
                    "new recording OUT, which plays, seeks and checks as a recorded one: its "
                    "picture at t is REC's at --from + t, it starts (UTC) --from seconds after "
                    "REC did, and REC's markers in the stretch come along. A recording still "
                    "being recorded is cut as far as it has come. Masks are taken out of "
                    "OUT's bytes: the tiles they reach are written with the masked pixels "
                    "black, and their times are on REC's clock, as --from and --to are.")
    p.add_argument("recording", metavar="REC")
    p.add_argument("out", metavar="OUT")
    p.add_argument("--from", dest="start", type=console.seconds, required=True,
                   metavar="SECONDS", help="where the stretch begins")
    p.add_argument("--to", dest="end", type=console.seconds, required=True,
                   metavar="SECONDS", help="where it ends (at most REC's end)")
    p.add_argument("--force", action="store_true", help="replace an existing recording in OUT")
    # Mask times are on REC's clock, as --from and --to are: one clock on one command line.
    console.add_mask_options(p)
    p.set_defaults(run=run)


def run(args):
    reader = cut.cut(args.recording, args.out, args.start, args.end, replace=args.force,
                     report=console.note, masks=console.masks_of(args, args.recording))
    print("%s: %s s to %s s of %s, %d files" % (
        args.out, seconds_text(args.start), seconds_text(args.end), args.recording, reader.count))
    return 0
