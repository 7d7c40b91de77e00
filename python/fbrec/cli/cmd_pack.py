"""fbrec pack REC: a recording's data files compressed in place (cmd_unpack the other way)."""

from __future__ import absolute_import, division, print_function

from fbrec import packing
from fbrec.cli import console


def add_parser(subparsers):
    add_conversion_parser(
        subparsers, "pack", True,
        help="compress a recording's data files in place (what record writes)",
        description="Rewrites each data file of REC that is in the bare layout (the one "
                    "`record --uncompressed` writes) compressed, losslessly: the pictures are "
                    "the same and `fbrec unpack` gives every file back byte for byte. Each file "
                    "is replaced by a whole one, so a pack stopped anywhere leaves a readable "
                    "recording; it refuses while a writer records into REC.")


def add_conversion_parser(subparsers, name, compress, **texts):
    p = subparsers.add_parser(name, **texts)
    p.add_argument("recording", metavar="REC")
    p.set_defaults(run=lambda args: run(args, name, compress))


def run(args, name, compress):
    done = packing.convert(args.recording, compress, report=console.note)
    print("%s: %sed %d data files (%d bytes to %d), %d left as they were%s" % (
        args.recording, name, done.rewritten, done.bytes_before, done.bytes_after, done.left,
        ", %d passed over" % len(done.problems) if done.problems else ""))
    return 0
